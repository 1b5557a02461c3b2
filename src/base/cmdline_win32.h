#pragma once
// Command lines for CreateProcessW, written so that the C runtime's parser (CommandLineToArgvW) gives
// the child exactly the arguments we meant.
#include <string>
#include <vector>

namespace talvorn {

// One argument as CommandLineToArgvW reads it back: quotes, and backslashes doubled before a quote.
std::wstring quoteArg(const std::wstring& a);
// `exe` followed by `args`, each quoted as needed and separated by one space.
std::wstring commandLine(const std::string& exe, const std::vector<std::string>& args);

}  // namespace talvorn
