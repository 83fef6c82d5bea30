#include "capture/UrlParser.h"

#include <gtest/gtest.h>

namespace {

std::wstring Repeat(std::size_t n, wchar_t c = L'a') {
    return std::wstring(n, c);
}

TEST(UrlParserTest, SplitsSchemeAuthorityPathAndExtra) {
    CUrlParser url;
    ASSERT_TRUE(url.Parse(L"http://user:secret@example.com:8080/img/logo.png?x=1#top"));
    EXPECT_EQ(L"http", url.GetScheme());
    EXPECT_EQ(L"user", url.GetUserName());
    EXPECT_EQ(L"secret", url.GetPassword());
    EXPECT_EQ(L"example.com", url.GetHostName());
    EXPECT_EQ(L"8080", url.GetPort());
    EXPECT_EQ(L"/img/logo.png", url.GetPath());
    EXPECT_EQ(L"?x=1#top", url.GetExtra());
}

TEST(UrlParserTest, Ipv6AddressInBracketsWithAndWithoutPort) {
    CUrlParser url;
    ASSERT_TRUE(url.Parse(L"http://[::1]:8080/path?q"));
    EXPECT_EQ(L"[::1]", url.GetHostName());
    EXPECT_EQ(L"8080", url.GetPort());
    EXPECT_EQ(L"/path", url.GetPath());
    ASSERT_TRUE(url.Parse(L"http://[2001:db8::1]"));
    EXPECT_EQ(L"[2001:db8::1]", url.GetHostName());
    EXPECT_EQ(L"", url.GetPort());
    EXPECT_EQ(L"", url.GetPath());
    ASSERT_TRUE(url.Parse(L"http://user@[::1]/x"));
    EXPECT_EQ(L"user", url.GetUserName());
    EXPECT_EQ(L"[::1]", url.GetHostName());
    // An unclosed bracket, or anything but a port after it, is no URL.
    EXPECT_FALSE(url.Parse(L"http://[::1/x"));
    EXPECT_FALSE(url.Parse(L"http://[::1]x/"));
    EXPECT_FALSE(url.Parse(L"http://[::1]:80a/"));
}

TEST(UrlParserTest, RequestTargetsReadAsTheResponseNamingNeedsThem) {
    CUrlParser url;
    // Origin form: the path without its query.
    ASSERT_TRUE(url.Parse(L"http:///form?name=value"));
    EXPECT_EQ(L"", url.GetHostName());
    EXPECT_EQ(L"/form", url.GetPath());
    ASSERT_TRUE(url.Parse(L"http:///"));
    EXPECT_EQ(L"/", url.GetPath());
    // Absolute form: host "http", an empty port, and the rest as the path.
    ASSERT_TRUE(url.Parse(L"http://http://example.com/a/b"));
    EXPECT_EQ(L"http", url.GetHostName());
    EXPECT_EQ(L"", url.GetPort());
    EXPECT_EQ(L"//example.com/a/b", url.GetPath());
    // The asterisk: a host, no path.
    ASSERT_TRUE(url.Parse(L"http://*"));
    EXPECT_EQ(L"*", url.GetHostName());
    EXPECT_EQ(L"", url.GetPath());
    // A fragment ends the path as well; dots and escapes stay as they are.
    ASSERT_TRUE(url.Parse(L"http:///a/../%2e%2e/b#frag"));
    EXPECT_EQ(L"/a/../%2e%2e/b", url.GetPath());
}

TEST(UrlParserTest, PartsAtTheirLimitsParseAndOneMoreFails) {
    CUrlParser url;
    EXPECT_TRUE(url.Parse(L"http://" + Repeat(128) + L":" + Repeat(128) + L"@h/"));
    EXPECT_EQ(Repeat(128), url.GetUserName());
    EXPECT_FALSE(url.Parse(L"http://" + Repeat(129) + L"@h/"));
    EXPECT_FALSE(url.Parse(L"http://u:" + Repeat(129) + L"@h/"));

    EXPECT_TRUE(url.Parse(L"http://" + Repeat(256) + L"/"));
    EXPECT_FALSE(url.Parse(L"http://" + Repeat(257) + L"/"));

    EXPECT_TRUE(url.Parse(L"http:///" + Repeat(2047)));
    EXPECT_EQ(2048u, url.GetPath().size());
    EXPECT_FALSE(url.Parse(L"http:///" + Repeat(2048)));
    EXPECT_TRUE(url.GetPath().empty());  // a failed parse leaves nothing behind

    EXPECT_TRUE(url.Parse(L"http:///a?" + Repeat(2048)));
    EXPECT_FALSE(url.Parse(L"http:///a?" + Repeat(2049)));
}

TEST(UrlParserTest, MalformedTextFails) {
    CUrlParser url;
    EXPECT_FALSE(url.Parse(L""));
    EXPECT_FALSE(url.Parse(L"no scheme here"));
    EXPECT_FALSE(url.Parse(L"://host/"));
    EXPECT_FALSE(url.Parse(L"http://host:80x/"));  // a port is digits
    EXPECT_TRUE(url.Parse(L"mailto:someone"));     // no authority: all path
    EXPECT_EQ(L"someone", url.GetPath());
}

}  // namespace
