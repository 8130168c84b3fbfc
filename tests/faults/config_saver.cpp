// Saves config.ini again and again, as the station does when a run ends, until it is killed:
// the COM port alternates between 5 and 6, so that every save changes the file.
#include <cstdio>
#include <string>

#include "job/records.h"
#include "job/settings.h"

int main() {
    tamsel::JobSettings settings;
    for (unsigned long saves = 0;; ++saves) {
        settings.comPort = saves % 2 == 0 ? 5 : 6;
        std::string error;
        if (!tamsel::SaveSettings(settings, tamsel::ConfigIniPath(), &error)) {
            std::fprintf(stderr, "config_saver: %s\n", error.c_str());
            return 1;
        }
    }
}
