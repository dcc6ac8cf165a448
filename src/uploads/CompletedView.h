#pragma once

#include "core/queue/Upload.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QWidget>

namespace qv {

class URLOpener;
class UploadViewDataSource;
class UploadsListPage;

/// The web pages the uploads window opens: a recording's share page and the website's workspaces page.
/// Share ids come from the backend through the queue, so each one is encoded as a single path segment and
/// only an http(s) address on the share host is opened; anything else opens nothing.
struct UploadsLinks {
    static constexpr std::string_view kReleaseShareBase = "https://quorvia.app/share/";
    static constexpr std::string_view kDevelopmentShareBase = "https://dev.quorvia.app/share/";

    /// Opens the pages; URLOpener::shared() when null.
    const URLOpener* opener = nullptr;
    /// The website endpoint; Globals::websiteEndpoint() when empty.
    std::function<std::string()> websiteEndpoint;
    /// Whether this is the development build; isDevelopmentBuild() of the main bundle when absent.
    std::optional<bool> developmentBuild;

    std::optional<std::string> shareLink(const std::string& shareId) const;
    /// The website endpoint followed by "/workspaces".
    std::optional<std::string> dashboardLink() const;
    /// Opens `url` when present; true when the opener started the browser.
    bool open(const std::optional<std::string>& url) const;
};

/// The completed tab: the recently completed uploads with their share id (a click opens the share page) and
/// age; without any, "Open Dashboard".
class CompletedView final : public QWidget {
public:
    CompletedView(std::shared_ptr<UploadViewDataSource> dataSource, UploadsLinks links,
                  QWidget* parent = nullptr);
    ~CompletedView() override;
    UploadsListPage* page() const { return page_; }

private:
    void redraw();
    QWidget* makeRow(const Upload& upload);

    std::shared_ptr<UploadViewDataSource> dataSource_;
    UploadsLinks links_;
    UploadsListPage* page_;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
