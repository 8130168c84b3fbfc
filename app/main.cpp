// tamsel: the station window.
#include <QApplication>

#include "app/application.h"
#include "app/command_line.h"
#include "platform/stop_signals.h"

int main(int argc, char** argv) {
    // SIGINT, SIGTERM and SIGHUP (a logout, a shutdown) ask the window to stop, never end the
    // process in the middle of a unit. Made before the toolkit starts its threads, so that every
    // thread has them blocked.
    const tamsel::StopSignals stop([](int signal) { tamsel::AskWindowToStop(signal); });
    QApplication application(argc, argv);  // takes the toolkit's own options out of argv
    tamsel::CQuollProgrammerApp station;
    station.InitInstance(tamsel::CommandTail(argc, argv));
    return stop.Asked() ? 128 + stop.Signal() : 0;
}
