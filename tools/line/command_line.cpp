#include "tools/line/command_line.h"

#include "tools/serial/line_settings.h"
#include "tools/line/json_rules.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

namespace tools::line {

const char* const kVersion = MPM_VERSION;

namespace {

std::string number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// The whole text as a number, or nothing.
std::optional<double> parsed(const std::string& text)
{
    std::istringstream in(text);
    double value = 0;
    // eof() is asked rather than the stream's overall state: reading "12" already reaches the end,
    // and skipping blanks from there may set the fail bit. So "12" and "12 " pass, while "12x" and
    // "1,2" do not.
    if (text.empty() || !(in >> value) || !(in >> std::ws).eof() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// "-x" or "--name": what a value does not look like.
bool looksLikeOption(const std::string& text)
{
    // A dash followed by a digit is a negative number, so "-5" counts as a value, and so does a
    // lone "-". The cast is needed because isalpha is undefined for a negative char.
    return text.size() > 1 && text[0] == '-' && (text[1] == '-' || std::isalpha(static_cast<unsigned char>(text[1])));
}

// The option of `app` a word names exactly ("--config"), if any.
const CLI::Option* optionNamed(const CLI::App& app, const std::string& word)
{
    // Short names such as "-p" give nullptr, and so does "--config=x", whose value is already
    // attached; optionForAValue then passes over both.
    if (word.rfind("--", 0) != 0)
        return nullptr;
    for (const CLI::Option* option : app.get_options())
        if (option->check_lname(word.substr(2)))
            return option;
    return nullptr;
}

// An option that takes a value followed by an option instead
// (`--http-host --polls 2`): said as such, where the parser would take the
// option for the value.
std::optional<std::string> optionForAValue(CLI::App& app, int argc, char** argv)
{
    // Options are looked up in the app until a subcommand's name is met, and in that subcommand
    // from then on.
    const CLI::App* current = &app;
    for (int k = 1; k < argc; ++k) {
        const std::string word = argv[k];
        // After "--" the words are positional, even those that start with a dash.
        if (word == "--")
            break;
        if (current == &app) {
            const auto subcommands = app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == word; });
            if (!subcommands.empty()) {
                current = subcommands.front();
                continue;
            }
        }
        const CLI::Option* option = optionNamed(*current, word);
        // A minimum of 0 items marks a flag, which may be followed by another option. An option at
        // the very end is left to the parser, whose ArgumentMismatch inOurWords rewords.
        if (option == nullptr || option->get_items_expected_min() == 0 || k + 1 >= argc || !looksLikeOption(argv[k + 1]))
            continue;
        return word + " takes " + option->get_type_name() + ", but is followed by the option " + argv[k + 1] +
               ": give its value right after it (" + word + " " + option->get_type_name() + ")";
    }
    return std::nullopt;
}

// Every long option of `app` and of its subcommands, with the command it
// belongs to ("bench-host history").
void longNames(const CLI::App& app, const std::string& command, std::vector<std::pair<std::string, std::string>>& names)
{
    for (const CLI::Option* option : app.get_options())
        for (const std::string& name : option->get_lnames())
            names.emplace_back("--" + name, command);
    // The filter that accepts everything matters: without a filter CLI11 lists only the
    // subcommands that were met while parsing.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        longNames(*sub, command + " " + sub->get_name(), names);
}

// The parser's refusal in the tools' own words, with the nearest option
// for one that is not known.
std::string inOurWords(const CLI::ParseError& error, const CLI::App& app)
{
    // The cases below cut CLI11's English message at fixed phrases, so they depend on that
    // library's wording. An error of a kind not tested for keeps its text; a validator's refusal
    // comes through that way, as the option's name and then "takes ...".
    const std::string what = error.what();
    const auto after = [&](const std::string& marker) {
        const auto at = what.find(marker);
        return at == std::string::npos ? std::string() : what.substr(at + marker.size());
    };
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        std::vector<std::pair<std::string, std::string>> owned;
        // The whole tree is collected, not just the current command, so that an option typed under
        // the wrong command can be told from a misspelt one.
        longNames(app, app.get_name(), owned);
        std::vector<std::string> names;
        for (const auto& [name, command] : owned)
            names.push_back(name);
        // The words the parser could not place follow the colon in its message. They are split at
        // blanks, then sorted into options and plain values.
        std::istringstream words(after(": "));
        std::vector<std::string> unknown, values;
        for (std::string word; words >> word;)
            (looksLikeOption(word) ? unknown : values).push_back(word);
        // An unknown option's values are no news once it is named.
        std::string said;
        for (const std::string& word : unknown) {
            // "--pols=3" is compared as "--pols", as its value would add edits and hide the near
            // name.
            const std::string name = word.substr(0, word.find('='));
            const std::string nearest = tools::line::nearestOf(name, names);
            const auto exact = std::find_if(owned.begin(), owned.end(), [&](const auto& entry) { return entry.first == name; });
            said += (said.empty() ? "" : "; ") +
                    (exact != owned.end() ? name + " is an option of " + exact->second + ", not here"
                                          : "unknown option " + word +
                                                (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
        }
        // Reached with nothing said only when no leftover word looks like an option, so the stray
        // values are the news.
        if (said.empty())
            for (const std::string& word : values)
                said += (said.empty() ? "" : "; ") + ("'" + word + "' is not an option, nor the value of one");
        return said;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        const std::string name = what.substr(0, what.find(':'));
        // The offset 10 is the length of " required ". "--x: 1 required N missing" has N between
        // the two phrases and becomes "--x takes N, and none was given".
        if (const auto missing = what.find(" required "); missing != std::string::npos)
            return name + " takes " + what.substr(missing + 10, what.rfind(" missing") - missing - 10) +
                   ", and none was given";
        return name + " was given the wrong number of values";
    }
    // If the phrase is absent, rfind gives npos and substr keeps the whole message, so the
    // sentence still names what was wanted.
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
        return what.substr(0, what.rfind(" is required")) + " is needed, and was not given";
    if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
        // The names stand on both sides of " excludes ", which is 10 characters long like "
        // requires " below.
        const auto at = what.find(" excludes ");
        return what.substr(0, at) + " and " + what.substr(at + 10) + " cannot be given together";
    }
    if (dynamic_cast<const CLI::RequiresError*>(&error) != nullptr) {
        const auto at = what.find(" requires ");
        return what.substr(0, at) + " needs " + what.substr(at + 10) + " too";
    }
    return what;
}

}  // namespace

int parseCommandLine(CLI::App& app, int argc, char** argv)
{
    // Made at build time, from this table, for the package.
    app.add_flag("--bash-completion", "print a bash completion script of these options")->group("");
    // Answered before parsing, because a tool with required options would otherwise refuse the
    // call. It counts only as the sole argument.
    if (argc == 2 && std::string(argv[1]) == "--bash-completion") {
        std::cout << bashCompletion(app);
        return 0;
    }
    const auto refuse = [&](const std::string& why) {
        std::cerr << app.get_name() << ": " << why << "\n"
                  << "Run with --help for the options.\n";
        return 2;
    };
    // This has to come before parse, which stores values as it goes and would report a later, less
    // telling fault.
    if (const auto problem = optionForAValue(app, argc, argv))
        return refuse(*problem);
    // The handlers run from the narrowest type to the widest: CallForVersion derives from Success,
    // and Success from ParseError. With ParseError first, --help and --version would end as bad
    // usage with code 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << "\n";
        return 0;
    } catch (const CLI::Success& help) {
        // exit prints the help text; the code it returns is dropped in favour of the tools' own.
        app.exit(help);
        return 0;
    } catch (const CLI::ParseError& error) {
        return refuse(inOurWords(error, app));
    }
    return -1;
}

namespace {

// How bash completes an option's value, by the type its help gives it.
std::string valueCompletion(const CLI::Option& option)
{
    // The type name is compared as text, so an option gets completion only if its type_name is one
    // of the forms below.
    const std::string type = option.get_type_name();
    if (type == "FILE" || type == "OUT")
        return "_filedir";
    // With nothing typed yet the prefix is /dev/tty, which offers the terminal devices instead of
    // the current folder.
    if (type == "DEV")
        return "COMPREPLY=($(compgen -f -- \"${cur:-/dev/tty}\"))";
    // "N|E|O" becomes the word list "N E O". A type with a bracket is no plain list of choices and
    // falls through to no completion.
    if (type.find('|') != std::string::npos && type.find('[') == std::string::npos) {
        std::string words = type;
        std::replace(words.begin(), words.end(), '|', ' ');
        return "COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))";
    }
    return "";  // a number, a time, a name: nothing to offer
}

// Adds to both outputs without clearing them, so one map gathers the values of the app and its
// subcommands. It is keyed by option name alone: when two commands share a name, the one read last
// sets the completion.
void optionsOf(const CLI::App& app, std::string& words, std::map<std::string, std::string>& values)
{
    for (const CLI::Option* option : app.get_options()) {
        // An empty group hides an option from --help, and here from completion too;
        // --bash-completion is one of these.
        if (option->get_group().empty())
            continue;
        for (const std::string& name : option->get_lnames()) {
            words += (words.empty() ? "--" : " --") + name;
            // An entry is made even when the completion is empty: the script then stops after that
            // option instead of offering more options where a value belongs. Flags get no entry.
            if (option->get_items_expected_min() > 0)
                values["--" + name] = valueCompletion(*option);
        }
    }
}

}  // namespace

std::string bashCompletion(const CLI::App& app)
{
    const std::string name = app.get_name();
    // The dashes are replaced to give a plain shell identifier: "bench-host" gives "_bench_host".
    std::string function = "_" + name;
    std::replace(function.begin(), function.end(), '-', '_');
    std::string top;
    std::map<std::string, std::string> values;
    optionsOf(app, top, values);
    const auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
    std::string names, cases;
    for (const CLI::App* sub : subcommands) {
        std::string words;
        optionsOf(*sub, words, values);
        names += (names.empty() ? "" : "|") + sub->get_name();
        // A subcommand with a positional argument sets files=1, which lets the script offer file
        // names for words without a leading dash.
        const bool positional = !sub->get_options([](const CLI::Option* option) { return option->get_positional(); }).empty();
        cases += "        " + sub->get_name() + ") offered=\"" + words + "\"" + (positional ? "; files=1" : "") + " ;;\n";
        top += " " + sub->get_name();
    }
    std::string script = "# bash completion for " + name + ", made from its own options\n" + function + "()\n{\n" +
                         "    local cur prev words cword subcommand word offered files=0\n" +
                         "    _init_completion || return\n";
    // Skipped without subcommands, as a case branch with no pattern is a bash syntax error. The
    // loop reads the words after the command's name and stops before the one at the cursor; the
    // last match wins.
    if (!names.empty())
        script += "    for word in \"${words[@]:1:cword-1}\"; do\n        case \"$word\" in " + names +
                  ") subcommand=$word ;; esac\n    done\n";
    script += "    case \"$prev\" in\n";
    for (const auto& [option, completion] : values)
        script += "        " + option + ") " + (completion.empty() ? "" : completion + "; ") + "return ;;\n";
    // The "*" branch serves the words before any subcommand, so it offers the app's own options
    // together with the subcommand names.
    script += "    esac\n    case \"$subcommand\" in\n" + cases + "        *) offered=\"" + top + "\" ;;\n    esac\n" +
              "    if [[ $cur == -* || $files == 0 ]]; then\n" +
              "        COMPREPLY=($(compgen -W \"$offered\" -- \"$cur\"))\n" + "    else\n        _filedir\n    fi\n}\n" +
              "complete -F " + function + " " + name + "\n";
    return script;
}

// A `most` of 0 means no upper bound, so a range that ends at 0 cannot be expressed.
CLI::Validator wholeNumber(long least, long most)
{
    const std::string rule = most == 0 ? "a whole number of " + std::to_string(least) + " or more"
                                       : "a whole number from " + std::to_string(least) + " to " + std::to_string(most);
    return CLI::Validator(
        [least, most, rule](std::string& text) {
            const auto value = parsed(text);
            // The value is held as a double: 3.5 fails the floor test, and the 9e18 limit keeps an
            // unbounded value within a 64-bit integer.
            if (!value || std::floor(*value) != *value || *value < static_cast<double>(least) ||
                (most != 0 && *value > static_cast<double>(most)) || *value > 9e18)
                return "takes " + rule + ", not '" + text + "'";
            return std::string();
        },
        "", rule);
}

CLI::Validator seconds(double least, double most)
{
    const std::string rule = "a number of seconds from " + number(least) + " to " + number(most);
    return CLI::Validator(
        [least, most, rule](std::string& text) {
            const auto value = parsed(text);
            // Both ends are allowed. parsed has already turned away infinities and NaN, so the two
            // comparisons are enough.
            if (!value || *value < least || *value > most)
                return "takes " + rule + ", not '" + text + "'";
            return std::string();
        },
        "", rule);
}

CLI::Validator oneOf(const std::vector<std::string>& words)
{
    std::string rule;
    // Commas separate the words and " or " comes before the last: three words read "a, b or c",
    // and a single word stands alone.
    for (std::size_t k = 0; k < words.size(); ++k)
        rule += (k == 0 ? "" : k + 1 == words.size() ? " or " : ", ") + words[k];
    // `words` is copied into the check, which runs during parse, when the caller's vector may be
    // gone. The match is exact, letter case included.
    return CLI::Validator(
        [words, rule](std::string& text) {
            if (std::find(words.begin(), words.end(), text) != words.end())
                return std::string();
            return "takes " + rule + ", not '" + text + "'";
        },
        "", rule);
}

CLI::Validator unitId()
{
    const std::string rule = "unit ids, each " + serial::kUnitIds.rule() + ", as 3 or 1,2,5";
    return CLI::Validator(
        [rule](std::string& text) {
            const auto value = parsed(text);
            if (!value || std::floor(*value) != *value || !serial::kUnitIds.contains(static_cast<long>(*value)))
                return "takes " + rule + ", not '" + text + "'";
            return std::string();
        },
        "", rule);
}

}  // namespace tools::line
