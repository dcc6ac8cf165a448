// Writes a full library (100 recordings x 3 tracks x 1,800 parts) into the upload queue database that the
// app whose Info.json is named would open: the queue's own schema, at the queue's own path under the user's
// data folder (XDG_DATA_HOME). The launch benchmark starts the app on a copy of it.
//
// Usage: qv_launch_queue <Info.json>   prints the database's path

#include "BenchSupport.h"
#include "QueueLibrary.h"

#include "core/queue/SQLiteService.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/SerialExecutor.h"
#include "platform/base/Bundle.h"
#include "platform/base/LogSink.h"

#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv) {
    using namespace qv;
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv_launch_queue <Info.json>\n");
        return 2;
    }
    try {
        setLogSink(std::make_shared<bench::NullSink>());
        Bundle::setMain(Bundle::load(argv[1]));
        SerialExecutor main("main");
        MainExecutor::Scope mainScope(main);
        auto service = SQLiteService::create(false, {});
        service->db().dbPool().write([](db::Connection& c) { bench::fillLibrary(c, Date::now()); });
        std::printf("%s\n", service->db().path().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qv_launch_queue: %s\n", error.what());
        return 1;
    }
    return 0;
}
