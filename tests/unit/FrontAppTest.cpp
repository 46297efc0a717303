#include "pluvo/core/FrontApp.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace pluvo::core;

namespace {

// A window described as a tree of named nodes; every query made on any of them is noted in
// the shared log as "role:name", "url:name" or "children:name".
struct Node {
    std::string name;
    std::optional<std::string> role;
    std::optional<std::string> url;
    std::vector<Node> children;
};

struct ScriptedElement : AccessibleElement {
    const Node& node;
    std::vector<std::string>& log;

    ScriptedElement(const Node& n, std::vector<std::string>& l) : node(n), log(l) {}

    std::optional<std::string> role() const override {
        log.push_back("role:" + node.name);
        return node.role;
    }
    std::optional<std::string> url() const override {
        log.push_back("url:" + node.name);
        return node.url;
    }
    std::vector<std::unique_ptr<AccessibleElement>> children() const override {
        log.push_back("children:" + node.name);
        std::vector<std::unique_ptr<AccessibleElement>> out;
        for (const Node& child : node.children) {
            out.push_back(std::make_unique<ScriptedElement>(child, log));
        }
        return out;
    }
};

Node group(std::string name, std::vector<Node> children) {
    return {std::move(name), "AXGroup", std::nullopt, std::move(children)};
}

Node webArea(std::string name, std::optional<std::string> url, std::vector<Node> children = {}) {
    return {std::move(name), "AXWebArea", std::move(url), std::move(children)};
}

const OutOfTime never = [] { return false; };

} // namespace

TEST(WebHost, AcceptsOnlyWebAddressesWithAHost) {
    struct Case {
        const char* address;
        std::optional<std::string> host;
    } cases[] = {
        {"https://example.com/path?q=1", "example.com"},
        {"http://127.0.0.1:8000/index.html", "127.0.0.1"},
        {"HTTPS://Mail.Example.COM:8443/", "mail.example.com"},
        {"hTTp://www.example.org", "www.example.org"},
        {"https://user:secret@example.net/", "example.net"},
        {"https://deep.sub.example.co.uk/x", "deep.sub.example.co.uk"},
        {"https://[::1]:8080/", "::1"},
        {"file:///home/user/page.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"https:///path/only", std::nullopt},
        {"http:relative", std::nullopt},
        {"example.com", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(webHost(c.address), c.host) << c.address;
    }
    EXPECT_EQ(webHost(std::string_view("https://a.com\0.evil.com", 23)), std::nullopt);
}

TEST(WebPageAddress, SearchesBreadthFirstAndStopsAtTheFirstWebAreaWithAnAddress) {
    std::vector<std::string> log;
    Node window = group("window", {
                                      group("toolbar", {webArea("deep", "https://deep.test/")}),
                                      webArea("blank", std::nullopt, {webArea("inner", "x")}),
                                      webArea("page", "https://page.test/"),
                                      webArea("later", "https://later.test/"),
                                  });
    ScriptedElement root(window, log);
    EXPECT_EQ(webPageAddress(root, 300, never), "https://page.test/");
    EXPECT_EQ(log, (std::vector<std::string>{"role:window", "children:window", "role:toolbar",
                                             "children:toolbar", "role:blank", "url:blank",
                                             "role:page", "url:page"}));
}

TEST(WebPageAddress, VisitsNoMoreThanTheBudget) {
    std::vector<Node> row;
    for (int i = 0; i < 10; ++i) {
        row.push_back(group("g" + std::to_string(i), {}));
    }
    row.push_back(webArea("page", "https://page.test/"));
    Node window = group("window", row);
    // The web area is the 12th element visited.
    for (auto [budget, found] : {std::pair{12, true}, std::pair{11, false}}) {
        std::vector<std::string> log;
        ScriptedElement root(window, log);
        EXPECT_EQ(webPageAddress(root, budget, never).has_value(), found) << budget;
    }
    for (std::int64_t budget : {0, -5}) {
        std::vector<std::string> log;
        ScriptedElement root(window, log);
        bool asked = false;
        EXPECT_EQ(webPageAddress(root, budget, [&] { return asked = true; }), std::nullopt);
        EXPECT_TRUE(log.empty());
        EXPECT_FALSE(asked);
    }
}

TEST(WebPageAddress, AsksTheClockBeforeEveryElement) {
    Node window = group("window", {group("a", {}), webArea("page", "https://page.test/")});
    for (int allowed : {0, 1, 2, 3}) {
        std::vector<std::string> log;
        ScriptedElement root(window, log);
        int asked = 0;
        auto result = webPageAddress(root, 300, [&] { return asked++ >= allowed; });
        EXPECT_EQ(result.has_value(), allowed == 3) << allowed;
        EXPECT_EQ(asked, std::min(allowed + 1, 3)) << allowed;
        if (allowed == 0) {
            EXPECT_TRUE(log.empty());
        }
    }
}

TEST(SiteHost, PrefersAWebDocumentAndElseSearchesTheWindow) {
    Node window = group("window", {webArea("page", "https://Found.Test:443/")});
    struct Case {
        const char* name;
        std::optional<std::string> document;
        bool withWindow;
        std::optional<std::string> host;
        bool searched;
    } cases[] = {
        {"web document", "https://doc.test/a", true, "doc.test", false},
        {"file document", "file:///tmp/a.html", true, "found.test", true},
        {"no document", std::nullopt, true, "found.test", true},
        {"no window", std::nullopt, false, std::nullopt, false},
        {"file document and no window", "file:///x", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        ScriptedElement root(window, log);
        bool asked = false;
        auto host = siteHost(c.document, c.withWindow ? &root : nullptr, [&] {
            asked = true;
            return false;
        });
        EXPECT_EQ(host, c.host) << c.name;
        EXPECT_EQ(!log.empty(), c.searched) << c.name;
        EXPECT_EQ(asked, c.searched) << c.name;
    }
}

TEST(SiteHost, TheFirstWebAreaDecidesEvenWithoutAWebAddress) {
    Node window = group(
        "window", {webArea("local", "file:///home/a.html"), webArea("web", "https://web.test/")});
    std::vector<std::string> log;
    ScriptedElement root(window, log);
    EXPECT_EQ(siteHost(std::nullopt, &root, never), std::nullopt);
    EXPECT_EQ(log.back(), "url:local");
}

TEST(SiteHost, AWebAreaBeyondTheElementBudgetIsNotFound) {
    // 300 elements (the window and 299 groups) come before the web area in breadth-first order.
    std::vector<Node> groups;
    for (int i = 0; i < 299; ++i) {
        groups.push_back(group("g" + std::to_string(i), {}));
    }
    std::vector<Node> withPage = groups;
    withPage.push_back(webArea("page", "https://page.test/"));
    Node tooFar = group("window", withPage);
    withPage.erase(withPage.begin());
    Node justIn = group("window", withPage);
    std::vector<std::string> log;
    ScriptedElement far(tooFar, log), near(justIn, log);
    EXPECT_EQ(siteHost(std::nullopt, &far, never), std::nullopt);
    EXPECT_EQ(siteHost(std::nullopt, &near, never), "page.test");
}
