// The Windows console header without its WriteConsole macro: that name is also a method of the
// add-on tool's Env, which the macro would rename in every source that sees windows.h after the
// class (the test fakes bring windows.h in through cpp-httplib).
#include_next <wincon.h>
#undef WriteConsole
