#pragma once

#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"

#include <memory>
#include <string>
#include <vector>

#include <QWidget>

namespace qv {

class UploadViewDataSource;

/// One row of the information card: a notice (a condition that stops uploads now) or a tip (standing advice).
struct InfoRow {
    enum class Kind { notice, tip, reauthenticate };
    Kind kind;
    std::string text;
    friend bool operator==(const InfoRow&, const InfoRow&) = default;
};

/// The information tab: advice on upload reliability, turned into notices by a sign-in token that is no
/// longer valid, no usable network interface, or an "other" interface (reported as a VPN).
class InfoView final : public QWidget {
public:
    /// `validToken` is the backend client's token state (APIService::TokenState::shared().validToken).
    InfoView(std::shared_ptr<UploadViewDataSource> dataSource, Observable<bool>& validToken,
             QWidget* parent = nullptr);
    ~InfoView() override;

    /// The rows between the title and the divider, for the token state and the monitor's flags (absent
    /// monitor: no connection and no VPN).
    static std::vector<InfoRow> rows(bool validToken, bool monitorPresent, bool usableInterface,
                                     bool onOther);
    const std::vector<InfoRow>& shownRows() const { return shown_; }

private:
    void redraw();

    std::shared_ptr<UploadViewDataSource> dataSource_;
    Observable<bool>& validToken_;
    QWidget* rowsBox_;
    std::vector<InfoRow> shown_;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
