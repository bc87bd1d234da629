// The UI plug-in family of the pellory-fake program: "uiPlugins" in the state, the seed and the
// removal, over the in-process fake's UI extensions.
#pragma once

#include "testing/pellory_fake_program.h"

namespace yub::testsupport {

// "uiPlugins": {id, pluginName, vendor, version, tenant_scoped, provider_scoped, plugin_status,
// fileName, checksum (of the announcement), publishedTo (organization names, or "*" after a
// publish to all)}. Seeded as registration objects, with plugin_status "ready" unless given;
// removing an id drops the registration, as a deletion outside the tool does.
void InstallUiPlugins(PelloryFakeProgram& program);

}  // namespace yub::testsupport
