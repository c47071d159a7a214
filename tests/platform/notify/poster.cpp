// Posts one notification from a process of its own: poster <folder> <trusted uid> <name>. Exits with 0
// when the post succeeded, 3 when it failed, 2 for bad arguments.

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/notify/file_bus.hpp"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    namespace notify = platform::notify;
    notify::installBackend(std::make_shared<notify::FileBus>(argv[1], static_cast<uid_t>(std::stoul(argv[2]))));
    return notify::notify_post(argv[3]) == notify::NOTIFY_STATUS_OK ? 0 : 3;
}
