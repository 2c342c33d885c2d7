// Who may read what a server answers, beyond the box itself: the users of a
// password file (HTTP Basic) and a bearer token, as Prometheus sends one.
//
// The password file has a line "NAME:HASH" for each user, HASH a crypt(3)
// hash of a method the system deems strong (yescrypt, bcrypt or SHA-512
// crypt; not SHA-256 crypt, which libxcrypt counts as legacy):
// `mkpasswd -m yescrypt` or `openssl passwd -6` makes one.
// The token file holds the token on its first line. Both are compared in
// constant time: a password through its hash, a token through its SHA-256.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tools::http {

struct HttpRequest;

class Access {
public:
    // Either file may be empty: none asked for. Throws HttpError naming the
    // file, and the line where it is at fault.
    Access(const std::string& usersFile, const std::string& tokenFile);

    bool asksForUser() const { return !users.empty(); }
    bool asksForToken() const { return tokenGiven; }
    // Whether the request's Authorization names a user of the file with
    // the right password; or, for a client address that guessed wrong
    // more than a few times in a row, how long it is to wait before its
    // next password is checked (nothing is hashed meanwhile).
    struct UserCheck {
        bool allowed = false;
        std::chrono::seconds retryAfter{0};
    };
    UserCheck userCheck(const HttpRequest& request) const;
    // The user a request's Basic credentials name, right or not; empty
    // where it gives none.
    static std::string userNamed(const HttpRequest& request);
    // Whether `name` is a user of both this and `newer`, with the same
    // password: what it was allowed by this, it still is.
    bool sameUserIn(const std::string& name, const Access& newer) const;
    // Whether it carries the token as "Bearer TOKEN".
    bool tokenAllowed(const HttpRequest& request) const;
    // Files that others than their owner can read, each said as such.
    const std::vector<std::string>& warnings() const { return said; }

private:
    using Digest = std::array<unsigned char, 32>;
    struct User {
        std::string name;
        std::string hash;
    };
    bool passwordRight(const std::string& name, const std::string& password) const;

    std::vector<User> users;
    // The hash a name that is not in the file is checked against: the
    // slowest user's, so that the time of an answer tells no name.
    std::string slowestHash;
    Digest tokenDigest{};
    bool tokenGiven = false;
    std::vector<std::string> said;
    // A hash costs milliseconds on purpose: credentials found right are
    // kept, as digests of the header, so that a page's every request does
    // not pay it again; and one is worked out at a time.
    mutable std::mutex mutex;
    mutable std::vector<Digest> rightHeaders;
    mutable std::mutex hashing;
    // Wrong guesses in a row of each client address, and until when its
    // next is not checked.
    struct Guesses {
        int wrong = 0;
        std::chrono::steady_clock::time_point until;
    };
    mutable std::map<std::string, Guesses> guesses;
};

}  // namespace tools::http
