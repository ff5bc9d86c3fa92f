// The rows of a parameterised test: their names, as GoogleTest prints and
// calls them, and the words in their texts that stand for what a row only
// knows as it runs.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace cases {

// A row prints as its name. GoogleTest finds operator<< by argument-
// dependent lookup alone, and a test file keeps its rows in its unnamed
// namespace: the file says `using cases::operator<<;` there.
template <class Case>
	requires requires(const Case &c) { std::string_view(c.name); }
std::ostream &
operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

} // namespace cases

// A row's test name: the letters, digits and underscores of its name.
template <class Case>
std::string
byname(const testing::TestParamInfo<Case> &info)
{
	std::string name;

	for (char c : std::string_view(info.param.name))
		if (isalnum((unsigned char)c) || c == '_')
			name += c;
	return name;
}

// The text with every word in it replaced: "TTY" by the tty's path, say.
inline std::string
substitute(std::string text, const std::string &word, const std::string &with)
{
	for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += with.size())
		text.replace(at, word.size(), with);
	return text;
}
