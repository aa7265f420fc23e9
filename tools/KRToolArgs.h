// A small command-line parser: long options (--name, --name=value), short
// options (-x, -x value, -xvalue) and positional arguments.
#pragma once

#include <map>
#include <string>
#include <vector>

struct OptionSpec {
    const char* longName; // without the dashes
    char shortName;       // 0 when there is none
    bool takesValue;
    bool valueOptional;   // --name alone is allowed (long form only)
};

struct ParsedArgs {
    std::map<std::string, std::string> options; // by long name; flags map to ""
    std::vector<std::string> positionals;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    std::string value(const std::string& name) const {
        auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    }
};

// False with a message in *error for an unknown option, a missing value or a
// value given to a flag. "--" ends the options; a "-" followed by a digit is
// a positional (a negative number), not an option.
bool parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs* out,
               std::string* error);

// A decimal number without sign in [0, max]; false for anything else.
bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long* value);
