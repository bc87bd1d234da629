// The API families of the pellory-fake program, one installer each; a new family adds its line.
#include "testing/pellory_fake_program.h"

namespace yub::testsupport {

void InstallFamilies(PelloryFakeProgram& program) { (void)program; }

}  // namespace yub::testsupport
