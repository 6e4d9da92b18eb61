// SPDX-License-Identifier: MIT
#include "Specifiers.h"

#include "DesktopEntries.h"
#include "Output.h"

namespace tarvik {
namespace tool {

namespace api = brenlo::tarvik::api;
namespace apps = tarvik::service::apps;

std::set<std::string> InstalledAppIds(const std::string& specifier) {
    std::set<std::string> ids;
    const std::string name = apps::SpecifierName(specifier);
    // An empty name names no application.
    if (name.empty()) return ids;
    apps::InstalledApps installed;
    // Both sides are reduced to their name before comparing, so "ecobasic-2" asked for finds an
    // entry declared as "ecobasic". Several entries with one code add it once.
    for (const auto& entry : installed.Find(apps::DataDirs()))
        if (apps::SpecifierName(entry.specifier) == name) ids.insert(entry.appCode);
    return ids;
}

std::vector<api::EndPoint> EndPointsOfSpecifier(const api::ITarvikMessageDispatcher& dispatcher,
                                                const std::string& specifier) {
    std::vector<api::EndPoint> byTable(dispatcher.GetEndPointsBySpecifierCount(specifier.c_str()));
    dispatcher.GetEndPointsBySpecifier(specifier.c_str(), byTable.data());
    // The library's matches are kept by id, so that the endpoints of the second listing below can
    // be recognised as the same ones.
    std::set<std::string> selected;
    for (const auto& endPoint : byTable) selected.insert(IdOf(endPoint));
    const std::set<std::string> declared = InstalledAppIds(specifier);

    std::vector<api::EndPoint> all(dispatcher.GetEndPointsCount());
    dispatcher.GetEndPoints(all.data());
    std::vector<api::EndPoint> out;
    // One pass over the whole directory keeps its order, and an endpoint that is both in the table
    // and declared by an entry is still added once.
    for (const auto& endPoint : all)
        if (selected.count(IdOf(endPoint)) || declared.count(AppIdOf(endPoint))) out.push_back(endPoint);
    return out;
}

}  // namespace tool
}  // namespace tarvik
