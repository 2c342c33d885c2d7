/*
 * Makes a default box name out of the host's name and checks given names. Both go by allowed() and
 * the 64-character limit, so a default name passes the check.
 */
#include "tools/bench_host/box_name.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tools::bench {

namespace {

constexpr std::size_t kLongest = 64;

bool allowed(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; }

}  // namespace

std::string defaultBoxName()
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return "bench-host";
    std::string name(host);
    // Without a dot find() gives npos, so the minimum is 64 and a longer name is cut there.
    name = name.substr(0, std::min(name.find('.'), kLongest));
    // isalnum() depends on the locale, so bytes from 0x80 up are replaced whatever it says.
    std::replace_if(name.begin(), name.end(), [](unsigned char c) { return !allowed(c) || c >= 0x80; }, '-');
    return name.empty() ? "bench-host" : name;
}

std::string boxNameProblem(const std::string& name)
{
    if (name.empty())
        return "it is empty";
    if (name.size() > kLongest)
        return "it is longer than " + std::to_string(kLongest) + " characters";
    const auto bad = std::find_if(name.begin(), name.end(), [](unsigned char c) { return c >= 0x80 || !allowed(c); });
    if (bad != name.end())
        return "it holds a character other than letters, digits, - and _ (at character " +
               std::to_string(bad - name.begin() + 1) + ")";
    return {};
}

}  // namespace tools::bench
