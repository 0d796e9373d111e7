// Entry of kestrun-cloud-sync, the desktop program.
#include <adwaita.h>

#include "kestrun/core/log.hpp"

int main(int /*argc*/, char** /*argv*/)
{
    kestrun_core::log::init_logging();
    // The window arrives with the desktop work; until then the program only proves it links.
    return adw_get_major_version() > 0 ? 0 : 1;
}
