// Entry of kestrun-cloud-syncd, the background service and command-line tool.
#include <cstdio>
#include <string_view>

#include "kestrun/core/log.hpp"

int main(int argc, char** argv)
{
    kestrun_core::log::init_logging();
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--version" || argument == "-V") {
            std::printf("kestrun-cloud-syncd %s\n", KESTRUN_VERSION);
            return 0;
        }
    }
    return 0;
}
