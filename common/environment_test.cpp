// What the environment decides: where data is kept, and which proxy is used.

#include "common/environment.h"

#include "common/platform_paths.h"
#include "common/proxy_configuration.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace vantor {
namespace {

class EnvironmentTest : public testing::Test {
protected:
    EnvironmentTest() {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY", "XDG_DATA_HOME", "HOME", "http_proxy"})
            unsetenv(name);
    }

    static void set(const char* name, const char* value) { ASSERT_EQ(setenv(name, value, 1), 0); }

    static std::string describedProxy() {
        ProxyConfiguration proxy = {.is_used = true, .host = "from before", .port = 1};
        getProxyConfiguration(&proxy);
        std::ostringstream text;
        text << proxy;
        return text.str();
    }
};

TEST_F(EnvironmentTest, AVariableIsItsValueOrEmpty) {
    EXPECT_EQ(environmentVariable("VANTOR_TEST_VARIABLE"), "");
    set("VANTOR_TEST_VARIABLE", "value");
    EXPECT_EQ(environmentVariable("VANTOR_TEST_VARIABLE"), "value");
}

TEST_F(EnvironmentTest, DataIsKeptWhereTheDesktopStandardHasIt) {
    set("HOME", "/home/ada");
    EXPECT_EQ(platform_paths::localStoragePath(), "/home/ada/.local/share/vantor");
    set("XDG_DATA_HOME", "/data");
    EXPECT_EQ(platform_paths::localStoragePath(), "/data/vantor");
    set("XDG_DATA_HOME", "/data/");
    EXPECT_EQ(platform_paths::localStoragePath(), "/data/vantor");
}

TEST_F(EnvironmentTest, PathsThatAreNotAbsoluteAreIgnored) {
    set("XDG_DATA_HOME", "data");
    set("HOME", "/home/ada");
    EXPECT_EQ(platform_paths::localStoragePath(), "/home/ada/.local/share/vantor");
}

TEST_F(EnvironmentTest, WithoutAHomeThePasswordDatabaseKnowsOne) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::string home = entry->pw_dir;
    EXPECT_EQ(platform_paths::localStoragePath(), (home == "/" ? "" : home) + "/.local/share/vantor");
    set("HOME", "");
    EXPECT_EQ(platform_paths::localStoragePath(), (home == "/" ? "" : home) + "/.local/share/vantor");
}

TEST_F(EnvironmentTest, NoVariableMeansNoProxy) {
    EXPECT_EQ(describedProxy(), "no proxy");
    set("http_proxy", "plain.example:8080"); // for plain http, which is never spoken
    EXPECT_EQ(describedProxy(), "no proxy");
}

TEST_F(EnvironmentTest, TheMostSpecificVariableDecides) {
    set("ALL_PROXY", "d:4");
    EXPECT_EQ(describedProxy(), "proxy d:4");
    set("all_proxy", "c:3");
    EXPECT_EQ(describedProxy(), "proxy c:3");
    set("HTTPS_PROXY", "b:2");
    EXPECT_EQ(describedProxy(), "proxy b:2");
    set("https_proxy", "a:1");
    EXPECT_EQ(describedProxy(), "proxy a:1");
}

TEST_F(EnvironmentTest, AStarInNoProxyMeansNoProxyAtAll) {
    set("https_proxy", "proxy.example:3128");
    set("NO_PROXY", "other.example");
    EXPECT_EQ(describedProxy(), "proxy proxy.example:3128");
    set("no_proxy", "*");
    EXPECT_EQ(describedProxy(), "no proxy");
}

TEST_F(EnvironmentTest, EveryFormOfAProxyIsUnderstood) {
    const std::pair<const char*, const char*> forms[] = {
        {"proxy.example:3128", "proxy proxy.example:3128"},
        {"proxy.example", "proxy proxy.example:1080"},
        {"http://proxy.example:3128/", "proxy proxy.example:3128"},
        {"https://proxy.example", "proxy proxy.example:443"},
        {"socks5h://proxy.example:9050", "proxy proxy.example:9050"},
        {"http://[2001:db8::1]:3128", "proxy [2001:db8::1]:3128"},
        {"http://[2001:db8::1]", "proxy [2001:db8::1]:1080"},
        {"http://proxy.example:99999", "proxy proxy.example:1080"},
    };
    for (const auto& [form, text] : forms) {
        set("https_proxy", form);
        EXPECT_EQ(describedProxy(), text) << form;
    }
}

TEST_F(EnvironmentTest, UserAndPasswordAreNeverShown) {
    for (const char* form :
         {"http://ada:secret@proxy.example:3128", "ada:secret@proxy.example:3128",
          "http://ada:sec/r:et@proxy.example:3128", "http://ada:s@cret@proxy.example:3128/x"}) {
        set("https_proxy", form);
        EXPECT_EQ(describedProxy(), "proxy proxy.example:3128") << form;
    }
}

} // namespace
} // namespace vantor
