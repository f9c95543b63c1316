// The passwords the program was given, and the one place that hides them in
// what leaves the program.
#pragma once

#include <string>
#include <string_view>

// Adds `password` to those hidden (an empty one is none). Safe from any
// thread, at any time.
void remember_password(std::string_view password);

// Adds the password of `url`, when it carries one.
void remember_url_password(std::string_view url);

// Adds the passwords of the proxy variables libcurl reads (http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY).
void remember_proxy_environment();

// `text` with every remembered password that stands as a URL's password,
// right after a ':' and right before an '@', shown as "x" (as
// url_without_password shows it). Anywhere else a password is ordinary text,
// so that a short one does not blank the words that hold it. Never waits on
// a thread that adds one.
std::string hide_passwords(std::string_view text);
