// tamsel: the station window.
#include <QApplication>

#include "app/application.h"
#include "app/command_line.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);  // takes the toolkit's own options out of argv
    tamsel::CQuollProgrammerApp station;
    station.InitInstance(tamsel::CommandTail(argc, argv));
    return 0;
}
