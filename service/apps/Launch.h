// Starting a program detached from the service, without a shell.
#ifndef TARVIK_SERVICE_LAUNCH_H
#define TARVIK_SERVICE_LAUNCH_H

#include <string>
#include <vector>

namespace tarvik {
namespace service {
namespace apps {

// Runs the program at path (absolute) with args (args[0] is its name) in a
// session of its own, with standard streams on /dev/null, in workDir when
// that is not empty, with default signal handling and no inherited file
// descriptors besides 0 to 2, and the service's environment without the
// DBUS_STARTER_ variables of bus activation. The service does not keep it as
// a child.
// True only when the exec itself succeeded; otherwise *error (when not null)
// receives the errno of the failed step.
bool LaunchDetached(const std::string& path, const std::vector<std::string>& args,
                    const std::string& workDir, int* error);

}  // namespace apps
}  // namespace service
}  // namespace tarvik

#endif  // TARVIK_SERVICE_LAUNCH_H
