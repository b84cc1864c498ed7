// The watchdog follows the board identity, so these run inside the bench,
// which gives /etc/PAC_NAME and the identity lines; the backplane itself is
// the in-process model.
#include "backplane_fixture.h"
#include "bench_fixture.h"

#include <optional>

struct WatchdogCase {
    const char *name;
    const char *model;
    int identity; // -1: the model's own
    int board;    // the backplane's idea of the board, for its wdt_cfg check
    uint32_t timeout;
    bool sent;
    uint32_t data, wdt_cfg;
};

void PrintTo(const WatchdogCase &c, std::ostream *os) { *os << c.name; }

class Watchdog : public BackplaneTest, public ::testing::WithParamInterface<WatchdogCase> {
protected:
    // The bench's board gives the identity, the model's board its wdt_cfg check.
    void use_board(const WatchdogCase &c)
    {
        board_.emplace(c.model);
        if (c.identity >= 0)
            board_->identity(c.identity);
        bp.board = c.board;
    }

    std::optional<BenchBoard> board_;
};

TEST_P(Watchdog, EnableFollowsTheBoard)
{
    const auto &c = GetParam();
    use_board(c);
    bp.clear_log();

    EnableWDT(c.timeout);
    if (!c.sent) {
        EXPECT_EQ(bp.log(), std::vector<std::string>{});
        EXPECT_FALSE(bp.watchdog.enabled);
        return;
    }
    auto r = only_request();
    EXPECT_EQ(r.device, "slot0");
    EXPECT_EQ(r.command, "WDT_ENABLE");
    EXPECT_FALSE(r.failed) << r;
    EXPECT_EQ(r["data"], c.data);
    EXPECT_EQ(r["wdt_cfg"], c.wdt_cfg);
    EXPECT_TRUE(bp.watchdog.enabled);
    EXPECT_EQ(bp.watchdog.timeout, c.data);
}

TEST_P(Watchdog, DisableFollowsTheBoard)
{
    const auto &c = GetParam();
    use_board(c);
    bp.watchdog.enabled = true;
    bp.clear_log();

    DisableWDT();
    if (!c.sent) {
        EXPECT_EQ(bp.log(), std::vector<std::string>{});
        EXPECT_TRUE(bp.watchdog.enabled);
        return;
    }
    auto r = only_request();
    EXPECT_EQ(r.command, "WDT_DISABLE");
    EXPECT_FALSE(r.failed) << r;
    EXPECT_EQ(r["wdt_cfg"], c.wdt_cfg);
    EXPECT_FALSE(bp.watchdog.enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Slot, Watchdog,
    ::testing::Values(WatchdogCase{"KR7x60", "KR-7x60", -1, 25, 4000, true, 2000, SLOT_WDT_CFG_KR7X60},
                      WatchdogCase{"KRE7x60OddTimeout", "KRE-7x60", -1, 26, 4001, true, 2000, SLOT_WDT_CFG_KR7X60},
                      WatchdogCase{"Board28", "board-28", -1, 28, 4000, true, 4000, 0},
                      WatchdogCase{"UnknownIdentityCountsAsZero", "KR-7x60", 0, 0, 4000, true, 4000, 0},
                      WatchdogCase{"UnknownModelNumber", "unknown", -1, 0, 4000, true, 4000, 0},
                      WatchdogCase{"KR3350HasTheExpanderWatchdog", "KR-3350", -1, 29, 4000, false, 0, 0},
                      WatchdogCase{"KR3350_4G", "KR-3350-4G", -1, 13, 4000, false, 0, 0}),
    [](const auto &p) { return std::string(p.param.name); });
