#pragma once

// Rows of the administration route table: routes are tried in row order,
// whichever library adds them. Libraries above rest/ (worklist, exchange)
// add theirs at their row through HttpService::addRoutes.
namespace AdminRoute {
enum Row : int {
    Login = 1,
    About = 2,
    AeTitles = 3,
    Storages = 9,
    Modules = 11,
    HttpAccess = 25,
    Tasks = 28,
    TaskSettings = 29,
    Logs = 39,
    Studies = 42,
    Series = 46,
    Objects = 54,
    Worklist = 60,
    Sender = 67,
    Receiver = 69,
    Archiver = 72,
    SystemStatus = 75,
    Events = 76,
    Subscriptions = 83,
    Options = 84,
};
} // namespace AdminRoute
