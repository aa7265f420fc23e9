/*
 * Sorts command-line words into options and positionals in one left-to-right pass, and reads
 * unsigned decimals. Each option is looked up in the caller's table and stored under its long
 * name, so both spellings share one entry and the last one given wins. Results are stored as they
 * are found, so a failed parse leaves the earlier ones in *out.
 */
#include "KRToolArgs.h"

namespace {

const OptionSpec* findLong(const std::vector<OptionSpec>& specs, const std::string& name) {
    for (const OptionSpec& s : specs)
        if (name == s.longName) return &s;
    return nullptr;
}

const OptionSpec* findShort(const std::vector<OptionSpec>& specs, char c) {
    for (const OptionSpec& s : specs)
        if (s.shortName != 0 && s.shortName == c) return &s;
    return nullptr;
}

bool looksNegativeNumber(const std::string& a) { return a.size() > 1 && a[0] == '-' && a[1] >= '0' && a[1] <= '9'; }

} // namespace

bool parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs* out,
               std::string* error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Negative numbers are caught before any table lookup, so a short option named by a digit
        // is reached only inside a group, as in -x5.
        if (optionsEnded || a == "-" || a.empty() || a[0] != '-' || looksNegativeNumber(a)) {
            out->positionals.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        if (a.compare(0, 2, "--") == 0) {
            // Only the first equals sign splits: --grep=a=b gives the value a=b.
            const size_t eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const OptionSpec* s = findLong(specs, name);
            if (s == nullptr) {
                *error = "unknown option '--" + name + "'";
                return false;
            }
            if (eq != std::string::npos) {
                if (!s->takesValue) {
                    *error = "option '--" + name + "' takes no value";
                    return false;
                }
                out->options[name] = a.substr(eq + 1);
            } else if (s->takesValue && !s->valueOptional) {
                if (i + 1 >= args.size()) {
                    *error = "option '--" + name + "' needs a value";
                    return false;
                }
                // The next word is taken as it stands, even with a leading dash; ++i keeps it from
                // being parsed again.
                out->options[name] = args[++i];
            } else {
                // An optional value is taken only after an equals sign, so a following word stays
                // separate.
                out->options[name] = "";
            }
            continue;
        }
        // One or more short flags; a short option with a value ends the group.
        for (size_t k = 1; k < a.size(); ++k) {
            const OptionSpec* s = findShort(specs, a[k]);
            if (s == nullptr) {
                *error = std::string("unknown option '-") + a[k] + "'";
                return false;
            }
            if (!s->takesValue) {
                out->options[s->longName] = "";
                continue;
            }
            // With v a flag and n taking a value, -vn5 sets v, then gives n the value 5.
            if (k + 1 < a.size()) {
                out->options[s->longName] = a.substr(k + 1);
            } else if (i + 1 < args.size()) {
                out->options[s->longName] = args[++i];
            } else {
                *error = std::string("option '-") + a[k] + "' needs a value";
                return false;
            }
            break;
        }
    }
    return true;
}

bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long* value) {
    if (text.empty() || text.size() > 20) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned long long digit = static_cast<unsigned long long>(c - '0');
        // Tests v * 10 + digit <= max without overflowing: for max 255 and v 25, digit 5 passes
        // (25 <= 25) and 6 fails (25 > 24).
        if (digit > max || v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}
