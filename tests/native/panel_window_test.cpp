#include <gtest/gtest.h>

#include <string>

#include "assets/asset_table.h"
#include "bridge/page_message.h"
#include "bridge/panel_window.h"
#include "bridge/window_operation.h"

namespace qv {
namespace {

bool embedded(std::string_view uri) { return assets::find_for_uri(uri) != nullptr; }

TEST(PanelWindow, LabelsNameOnePanelAndNothingElse) {
    struct Case {
        const char* label;
        bool panel;
    } cases[] = {
        {"panel-cerebras-card", true},
        {"panel-council_card2", true},
        {"panel-", false},
        {"main", false},
        {"popout-1", false},
        {"Panel-x", false},
        {"panel-a b", false},
        {"panel-../main", false},
        {"panel-x\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_panel_label(c.label), c.panel) << c.label;
    EXPECT_TRUE(is_panel_label("panel-" + std::string(64, 'a')));
    EXPECT_FALSE(is_panel_label("panel-" + std::string(65, 'a')));
}

TEST(PanelWindow, OpensOnlyTheProgramsOwnExistingPages) {
    struct Case {
        const char* url;
        bool dev;
        bool allowed;
    } cases[] = {
        {"quenvik://app/panel.html?id=cerebras-card&title=Cerebras%20Chat&icon=%E2%9A%A1", false, true},
        {"quenvik://app/index.html?qvwallet=1", false, true},
        // A page the program does not have would show "Not Found" in a program window.
        {"quenvik://app/nope.html?id=x", false, false},
        {"quenvik://app/../etc/passwd", false, false},
        // The backend's own panel page is another origin: it gets no program window and
        // no bridge, unless it is the development server of a development build.
        {"http://localhost:8787/panel?id=cerebras-card", false, false},
        {"http://localhost:4000/panel?id=cerebras-card", false, false},
        {"http://localhost:4000/panel?id=cerebras-card", true, true},
        {"https://evil.example/panel.html", false, false},
        {"quenvik://app.evil/panel.html", false, false},
        {"data:text/html,<script>1</script>", false, false},
        {"javascript:alert(1)", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        PanelWindowSpec spec{.label = "panel-x", .url = c.url, .title = "Cerebras Chat"};
        EXPECT_EQ(check_panel_window(spec, c.dev, embedded).has_value(), c.allowed) << c.url;
    }
    PanelWindowSpec bad_label{.label = "main", .url = "quenvik://app/panel.html", .title = "t"};
    auto refused = check_panel_window(bad_label, false, embedded);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("panel-<card id>"), std::string::npos) << refused.error();
}

TEST(PanelWindow, SizesStayWithinBoundsAndNeverBelowTheMinimum) {
    const auto check = [](int w, int h, int mw, int mh) {
        PanelWindowSpec spec{.label = "panel-x", .url = "quenvik://app/panel.html", .title = "t",
                             .width = w, .height = h, .min_width = mw, .min_height = mh};
        return check_panel_window(spec, false, embedded);
    };
    auto standard = check(700, 580, 420, 340);
    ASSERT_TRUE(standard.has_value()) << standard.error();
    EXPECT_EQ(standard->width, 700);
    EXPECT_EQ(standard->height, 580);
    auto lifted = check(300, 250, 420, 340);
    ASSERT_TRUE(lifted.has_value());
    EXPECT_EQ(lifted->width, 420);
    EXPECT_EQ(lifted->height, 340);
    EXPECT_FALSE(check(0, 580, 420, 340).has_value());
    EXPECT_FALSE(check(700, 580, 420, 20000).has_value());
    PanelWindowSpec long_title{.label = "panel-x", .url = "quenvik://app/panel.html", .title = std::string(201, 't')};
    EXPECT_FALSE(check_panel_window(long_title, false, embedded).has_value());
}

TEST(PanelWindow, TheCloseControlAsksAListeningPageOnceThenClosesIfItHangs) {
    using namespace std::chrono;
    const auto t0 = steady_clock::now();
    struct Case {
        CloseRequestState state;
        steady_clock::time_point now;
        CloseAction expected;
    } cases[] = {
        {{false, true, std::nullopt}, t0, CloseAction::Close},  // an ordinary window
        {{true, false, std::nullopt}, t0, CloseAction::Close},  // the page is loading: nobody to ask
        {{true, true, std::nullopt}, t0, CloseAction::AskPage},
        {{true, true, t0}, t0 + milliseconds(500), CloseAction::AskPage},  // pressed again soon
        {{true, true, t0}, t0 + kCloseAnswerLimit, CloseAction::Close},    // the page never acted
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_close_request(c.state, c.now), c.expected)
            << c.state.page_intercepts << c.state.page_ready << c.state.asked_at.has_value();
    }
}

TEST(PanelWindow, OnlyPanelWindowsAreClosedByPagesAndCloseRequestsAreSimulatedOnlyUnderAutomation) {
    struct Case {
        WindowOp op;
        const char* window;
        const char* target;
        bool automation;
        bool allowed;
    } cases[] = {
        {WindowOp::ClosePanel, "main", "panel-cli-card", false, true},
        {WindowOp::ClosePanel, "panel-a", "main", false, false},  // no page closes the main window
        {WindowOp::ClosePanel, "main", "popout-1", false, false},
        {WindowOp::InterceptClose, "panel-a", "", false, true},
        {WindowOp::InterceptClose, "main", "", false, false},
        {WindowOp::Destroy, "panel-a", "", false, true},
        {WindowOp::Destroy, "main", "", false, false},
        {WindowOp::Destroy, "popout-2", "", true, false},
        {WindowOp::RequestClose, "main", "panel-a", true, true},
        {WindowOp::RequestClose, "main", "main", true, true},
        {WindowOp::RequestClose, "main", "panel-a", false, false},
        {WindowOp::SetTitle, "popout-1", "", false, true},
        {WindowOp::OpenPanel, "main", "", false, true},
    };
    for (const auto& c : cases) {
        const auto checked = check_window_operation(c.op, c.window, c.target, c.automation);
        EXPECT_EQ(checked.has_value(), c.allowed) << static_cast<int>(c.op) << " " << c.window << " " << c.target;
        if (!checked) {
            EXPECT_FALSE(checked.error().empty());
        }
    }
    EXPECT_EQ(check_window_operation(WindowOp::ClosePanel, "main", "main", false).error(),
              "Only panel windows can be closed this way, not main");
}

TEST(PanelWindow, PageMessagesForPanelWindowsAreRead) {
    auto open = parse_page_message(
        R"({"kind":"window","id":9,"op":"openPanel","label":"panel-cli-card","url":"quenvik://app/panel.html?id=cli-card","title":"CLI Tool","width":700,"height":580,"minWidth":420,"minHeight":340})");
    ASSERT_TRUE(open.has_value()) << open.error();
    const auto& message = std::get<WindowMessage>(*open);
    EXPECT_EQ(message.op, WindowOp::OpenPanel);
    EXPECT_EQ(message.panel.label, "panel-cli-card");
    EXPECT_EQ(message.panel.url, "quenvik://app/panel.html?id=cli-card");
    EXPECT_EQ(message.panel.title, "CLI Tool");
    EXPECT_EQ(message.panel.min_height, 340);

    auto close = parse_page_message(R"({"kind":"window","id":2,"op":"closePanel","label":"panel-x"})");
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(std::get<WindowMessage>(*close).label, "panel-x");
    for (const char* op : {"interceptClose", "destroy"}) {
        EXPECT_TRUE(parse_page_message(std::string(R"({"kind":"window","id":1,"op":")") + op + "\"}").has_value()) << op;
    }

    const char* malformed[] = {
        R"({"kind":"window","id":1,"op":"openPanel","url":"quenvik://app/panel.html","title":"t"})",
        R"({"kind":"window","id":1,"op":"openPanel","label":"panel-x","url":5,"title":"t"})",
        R"({"kind":"window","id":1,"op":"openPanel","label":"panel-x","url":"u","title":"t","width":"700"})",
        R"({"kind":"window","id":1,"op":"openPanel","label":"panel-x","url":"u","title":"t","height":-5})",
        R"({"kind":"window","id":1,"op":"openPanel","label":"panel-x","url":"u","title":"t","minWidth":1.5})",
        R"({"kind":"window","id":1,"op":"closePanel"})",
        R"({"kind":"window","id":1,"op":"requestClose","label":null})",
    };
    for (const char* text : malformed) EXPECT_FALSE(parse_page_message(text).has_value()) << text;
}

}  // namespace
}  // namespace qv
