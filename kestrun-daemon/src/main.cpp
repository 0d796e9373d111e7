// Entry of kestrun-cloud-syncd, the background service and command-line tool.
#include "startup.hpp"

int main(int argc, char** argv)
{
    return kestrun_cloud_syncd::run_program(argc, argv);
}
