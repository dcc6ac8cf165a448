// The process entry: the application object, built once the GUI application runs, and its event loop.

#include "app/Application.h"
#include "platform/async/MainExecutor.h"
#include "platform/ui/QtMainExecutor.h"

#include <QApplication>

int main(int argc, char** argv) {
    qv::Application::prepareProcess();
    QApplication application(argc, argv);
    static qv::QtMainExecutor mainExecutor(&application);
    qv::MainExecutor::set(&mainExecutor);
    // Never destroyed: the process leaves from exec() without running destructors.
    new qv::Application(std::vector<std::string>(argv + 1, argv + argc));
    qv::Application::exec();
}
