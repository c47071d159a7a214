/*
 * Turns profile text, meta comment lines, key/value pairs and pushed text into options appended to
 * an OptionList. The profile and meta parsers share one line loop and a Block that gathers lines
 * until the closing one; a single quote-aware lexer splits words for the profile, key/value and
 * pushed forms. Each finished option passes charge_option() before it is appended, so a spent
 * budget stops the parse with the earlier options already in the list. Apart from
 * parse_pushed_text(), the parsers leave update_map() to the caller.
 */
#include "core/corvane/foundation/profile_parser.hpp"

#include <cctype>

#include "core/corvane/foundation/assert.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/string_util.hpp"

namespace corvane {

namespace {

bool is_space(char c) noexcept
{
    // The cast is needed because std::isspace is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The one lexer behind lex_config_line, by_space_option and by_space; `on_term` receives each finished
// string (and may throw to stop the walk).
template <typename OnTerm>
void lex(std::string_view line, bool comments, OnTerm&& on_term)
{
    bool in_double = false;
    bool in_single = false;
    bool escaped = false;
    // Tells an empty quoted string from no string at all: `a "" b` gives three strings, the second
    // one empty, while a run of blanks gives none.
    bool started = false;
    std::string term;
    for (const char c : line) {
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            // The backslash itself is not stored, so one at the very end of the line disappears.
            escaped = true;
            continue;
        } else if (c == '"' && !in_single) {
            in_double = !in_double;
            started = true;
            continue;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
            started = true;
            continue;
        } else if (comments && (c == '#' || c == ';') && !in_double && !in_single) {
            break;  // the comment runs to the end of the line; the term so far is kept
        }
        const bool quoted = in_double || in_single;
        if (quoted)
            started = true;
        // This byte is dropped wherever it stands, inside quotes too, and neither starts nor ends
        // a string.
        if (static_cast<unsigned char>(c) == 0xff)
            continue;
        if (!quoted && is_space(c)) {
            if (started) {
                on_term(std::move(term));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // term is collected.
                term.clear();
                started = false;
            }
            continue;
        }
        term.push_back(c);
        started = true;
    }
    // Delivers the last string, which has no blank after it. A quote left open is not an error:
    // the rest of the line, '#' and ';' included, belongs to that string.
    if (started)
        on_term(std::move(term));
}

// The returned function keeps a reference to `option`, which must outlive it. It charges before it
// appends, so a term that breaks the budget never reaches the option. A null `limits` means no
// charge.
auto charging_into(Option& option, OptionList::Limits* limits)
{
    return [&option, limits](std::string&& term) {
        if (limits)
            limits->add_term();
        option.push_back(std::move(term));
    };
}

// Every finished option of a parse passes here before it is appended.
void charge_option(const Option& option, OptionList::Limits* limits)
{
    if (limits) {
        limits->add_opt();
        limits->validate_directive(option);
    }
}

bool ends_with(std::string_view s, std::string_view suffix) noexcept
{
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// ASCII upper-case letters and no lower-case one; a key without letters is not upper case.
bool is_upper_case_key(std::string_view key) noexcept
{
    bool upper = false;
    for (const char c : key) {
        if (c >= 'a' && c <= 'z')
            return false;
        if (c >= 'A' && c <= 'Z')
            upper = true;
    }
    return upper;
}

[[noreturn]] void fail(const std::string& text)
{
    throw option_error(ERR_INVALID_OPTION_VAL, text);
}

}  // namespace

// --- Split: the Option forms ---

void Split::by_char(Option& option, std::string_view text, char delim, unsigned flags, std::uint32_t max,
                    OptionList::Limits* limits)
{
    by_char_each(text, delim, flags, max, charging_into(option, limits));
}

void Split::by_space_option(Option& option, std::string_view text, OptionList::Limits* limits)
{
    lex(text, false, charging_into(option, limits));
}

std::vector<std::string> Split::by_space(std::string_view text)
{
    std::vector<std::string> out;
    lex(text, false, [&out](std::string&& term) { out.push_back(std::move(term)); });
    return out;
}

// --- OptionList: lexer, tags and errors ---

void OptionList::lex_config_line(Option& option, std::string_view line, Limits* limits)
{
    lex(line, true, charging_into(option, limits));
}

bool OptionList::is_comment_or_blank(std::string_view line) noexcept
{
    for (const char c : line) {
        if (is_space(c))
            continue;
        // The first character that is not white space decides, so a '#' later in the line does not
        // make it a comment line; the lexer handles that case.
        return c == '#' || c == ';';
    }
    return true;
}

bool OptionList::is_open_tag(std::string_view s) noexcept
{
    return s.size() >= 3 && s.front() == '<' && s[1] != '/' && s.back() == '>';
}

bool OptionList::is_close_tag(std::string_view line, std::string_view name) noexcept
{
    // The whole line must match, three characters being "</" and ">". For the name "ca" only the
    // five characters "</ca>" close the block; with a blank in front, the line becomes part of the
    // body.
    return line.size() == name.size() + 3 && line.substr(0, 2) == "</" && line.substr(2, name.size()) == name &&
           line.back() == '>';
}

void OptionList::untag_open_tag(std::string& s)
{
    // "<ca>" has 4 characters, so the 2 after the first are kept: "ca".
    if (s.size() >= 3)
        s = s.substr(1, s.size() - 2);
}

bool OptionList::is_meta_close_tag(std::string_view meta_line, std::string_view prefix,
                                   std::string_view name) noexcept
{
    constexpr std::string_view stop = "_STOP";
    // The exact length leaves no room between the name and the suffix. With prefix "X_" and name
    // "ca", the line must be the 2 + 2 + 5 characters of "X_ca_STOP".
    return meta_line.size() == prefix.size() + name.size() + stop.size() &&
           meta_line.substr(0, prefix.size()) == prefix && meta_line.substr(prefix.size(), name.size()) == name &&
           ends_with(meta_line, stop);
}

void OptionList::strip_start_suffix(std::string& s)
{
    // Six is the length of "_START". The suffix itself is not checked here, so the caller must
    // have found it first.
    if (s.size() >= 6)
        s.resize(s.size() - 6);
}

void OptionList::throw_line_too_long(std::size_t line_num)
{
    fail("line " + std::to_string(line_num) + " is too long");
}

void OptionList::throw_extraneous_text(std::size_t line_num, std::string_view kind, std::string_view option)
{
    fail("line " + std::to_string(line_num) + ": " + std::string(kind) + " <" + Option::printable_name(option) +
         "> is followed by extraneous text");
}

void OptionList::throw_not_closed(std::string_view kind, std::string_view option)
{
    fail(std::string(kind) + " <" + Option::printable_name(option) + "> was not properly closed out");
}

// --- OptionList: the parsers ---

namespace {

// The line loop of the profile and meta parsers: every line counts (comments and block lines included),
// and a line cut at the budget's line length fails. `on_line` gets the line number and the line.
template <typename OnLine>
void for_each_line(std::string_view text, OptionList::Limits* limits, OnLine&& on_line)
{
    // Without a budget the maximum is 0, which stands for no length check.
    SplitLinesType lines(text, limits ? limits->max_line_len : 0);
    while (lines.next_line(true)) {
        const auto line_num = static_cast<std::size_t>(lines.line_number());
        if (lines.line_overflow())
            OptionList::throw_line_too_long(line_num);
        on_line(line_num, lines.line_ref());
    }
}

// An inline or meta block being read: its option's one argument collects the lines up to the closing one.
class Block {
public:
    bool open() const noexcept { return open_; }
    // Call only while the block is open: before start() and after finish() the option has no
    // strings and ref(0) throws.
    const std::string& name() const { return option_.ref(0); }

    void start(Option&& opener)
    {
        option_ = std::move(opener);
        // The opener must hold just its name, which both parsers check, so that this empty string
        // becomes argument 1, the one add_line() extends.
        option_.push_back(std::string());
        open_ = true;
    }
    void add_line(std::string_view line)
    {
        std::string& body = option_.ref(1);
        body += line;
        // Every line gets its own line feed, the last one too: lines "a" and "b" give "a\nb\n",
        // and a block without lines gives an empty argument.
        body += '\n';
    }
    void finish(OptionList& list, OptionList::Limits* limits)
    {
        // Charged before the append, so a name that is too long or a spent budget keeps the block
        // out of the list.
        charge_option(option_, limits);
        option_.set_meta();
        list.push_back(std::move(option_));
        // The moved-from option is replaced so that the next block starts from a fresh one,
        // without old flags.
        option_ = Option();
        open_ = false;
    }

private:
    Option option_;
    bool open_ = false;
};

}  // namespace

void OptionList::parse_from_config(OptionList& list, std::string_view text, Limits* limits)
{
    // Charging the whole text up front refuses oversized input before any line is split.
    if (limits)
        limits->add_bytes(text.size());
    Block block;
    for_each_line(text, limits, [&](std::size_t line_num, std::string_view line) {
        // Tested before comments and blanks are skipped, so inside a block such lines are kept in
        // the body, and nothing there is lexed.
        if (block.open()) {
            if (is_close_tag(line, block.name()))
                block.finish(list, limits);
            else
                block.add_line(line);
            return;
        }
        if (is_comment_or_blank(line))
            return;
        Option opt;
        lex_config_line(opt, line, limits);
        if (!opt.empty() && is_open_tag(opt.ref(0))) {
            // A tag must stand alone: "<ca> x" fails here, while "<ca> # x" passes because the
            // lexer has already dropped the comment.
            if (opt.size() > 1)
                throw_extraneous_text(line_num, "option", opt.ref(0));
            untag_open_tag(opt.ref(0));
            block.start(std::move(opt));
        } else {
            charge_option(opt, limits);
            list.push_back(std::move(opt));
        }
    });
    // The text ended inside a block. Its option was never appended, but those before it remain in
    // the list.
    if (block.open())
        throw_not_closed("option", block.name());
}

void OptionList::parse_meta_from_config(OptionList& list, std::string_view text, std::string_view prefix,
                                        Limits* limits)
{
    const std::string ext_prefix = std::string(prefix) + "_";
    Block block;
    for_each_line(text, limits, [&](std::size_t line_num, std::string_view line) {
        // Lines without this start are passed over even while a block is open, so they add nothing
        // to its body. The two characters are cut from the lines that are used.
        if (!string::starts_with(line, "# "))
            return;
        const std::string_view meta_line = line.substr(2);
        if (block.open()) {
            if (is_meta_close_tag(meta_line, ext_prefix, block.name()))
                block.finish(list, limits);
            else
                block.add_line(meta_line);
            return;
        }
        if (!string::starts_with(meta_line, ext_prefix))
            return;
        Option opt;
        // The prefix goes first, so that the split and the "_START" test see the bare name. With
        // prefix "X", "# X_ca_START" becomes "ca_START" and then opens a block named "ca".
        Split::by_char(opt, meta_line.substr(ext_prefix.size()), '=', 0, 1, limits);
        if (ends_with(opt.ref(0), "_START")) {
            if (opt.size() > 1)
                throw_extraneous_text(line_num, "meta option", opt.ref(0));
            strip_start_suffix(opt.ref(0));
            block.start(std::move(opt));
        } else {
            charge_option(opt, limits);
            // Blocks get this flag in Block::finish(), so it is set here just for the one-line
            // form.
            opt.set_meta();
            list.push_back(std::move(opt));
        }
    });
    if (block.open())
        throw_not_closed("meta option", block.name());
}

void OptionList::parse_from_key_value_list(OptionList& list, const KeyValueList& pairs, std::string_view prefix,
                                           Limits* limits)
{
    const std::string ext_prefix = std::string(prefix) + "_";
    // The pairs are neither sorted nor passed through split_priority() here. A caller that wants
    // priorities must do both first, or a suffix such as ".2" stays in the option's name.
    for (const KeyValue::Ptr& kv : pairs) {
        CRVN_CHECK(kv);
        if (limits)
            limits->add_bytes(std::uint64_t{kv->key.size()} + kv->value.size());
        Option opt = kv->split(ext_prefix, limits);
        charge_option(opt, limits);
        list.push_back(std::move(opt));
    }
}

namespace {

// Calls `on_term` with every comma-separated term of pushed text, the last one included (so an empty
// text gives one empty term). Quotes only decide which commas separate; they stay in the terms for the
// lexer.
template <typename OnTerm>
void split_pushed_terms(std::string_view text, OnTerm&& on_term)
{
    // Text `a "b,c",d` gives the terms `a "b,c"` and `d`. The quote state runs on across terms, so
    // a quote left open takes all later commas into the last term.
    bool in_double = false;
    bool in_single = false;
    bool escaped = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        }
        // An escaped comma still separates: only quotes protect one.
        if (c == ',' && !in_double && !in_single) {
            on_term(text.substr(start, i - start));
            // For `a\,b` the terms are `a\` and `b`, and the lexer later drops the backslash left
            // at the end of the first.
            start = i + 1;
        }
    }
    on_term(text.substr(start));
}

}  // namespace

void Split::pushed_terms(std::string_view text, const std::function<void(std::string_view)>& on_term)
{
    split_pushed_terms(text, on_term);
}

OptionList OptionList::parse_pushed_text(std::string_view text, Limits* limits)
{
    OptionList list;
    if (limits)
        limits->add_bytes(text.size());
    split_pushed_terms(text, [&](std::string_view term) {
        // Charged before the term is lexed, so empty terms cost too: ",,," is charged as four
        // terms although it yields no option.
        if (limits)
            limits->add_term();
        Option opt;
        Split::by_space_option(opt, term, limits);
        if (opt.empty())
            return;
        charge_option(opt, limits);
        list.push_back(std::move(opt));
    });
    // The options were appended straight to the vector, so without this step no lookup by name
    // would find them.
    list.update_map();
    return list;
}

void OptionList::unwrap_setenv_opt(OptionList& list)
{
    for (Option& o : list) {
        // Three strings are required so that a directive is left after the first two are dropped:
        // "setenv opt foo 1" becomes "foo 1", while a bare "setenv opt" stays as it is. The first
        // string changes, so an index built earlier no longer fits and update_map() has to follow.
        if (o.size() >= 3 && o.ref(0) == "setenv" && o.ref(1) == "opt") {
            o.remove_first(2);
            o.set_warn_only_if_unknown();
        }
    }
}

// --- OptionList::KeyValue ---

void OptionList::KeyValue::split_priority()
{
    // Only the last dot counts: "route.10.5" becomes key "route.10" with priority 5. A key that
    // ends in a dot is left alone.
    const std::size_t dot = key.rfind('.');
    if (dot == std::string::npos || dot + 1 >= key.size())
        return;
    std::int32_t priority = 0;
    if (!parse_number(std::string_view(key).substr(dot + 1), priority))
        return;
    key_priority = priority;
    key.resize(dot);
}

bool OptionList::KeyValue::compare(const Ptr& a, const Ptr& b) noexcept
{
    const int c = a->key.compare(b->key);
    if (c != 0)
        return c < 0;
    // Priorities compare as numbers, so 2 comes before 10, which the text suffixes would not give.
    // Since lookups take the last occurrence, the highest priority wins after sorting. Equal pairs
    // give false, as std::sort requires.
    return a->key_priority < b->key_priority;
}

std::string OptionList::KeyValue::unescape(std::string_view value, bool& multiline)
{
    multiline = false;
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash at the very end has nothing to escape and is kept.
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const char next = value[++i];
        // Both characters are consumed together, so two backslashes followed by 'n' give one
        // backslash and an 'n', not a line feed.
        if (next == '\\') {
            out += '\\';
        } else if (next == 'n') {
            out += '\n';
            multiline = true;
        } else {
            // Other pairs keep their backslash, so that an escaped quote reaches the lexer still
            // escaped.
            out += c;
            out += next;
        }
    }
    return out;
}

Option OptionList::KeyValue::split(std::string_view prefix, Limits* limits) const
{
    bool multiline = false;
    std::string text = unescape(value, multiline);
    Option opt;
    if (string::starts_with(key, prefix)) {
        opt.push_back(key.substr(prefix.size()));
        opt.set_meta();
    } else {
        opt.push_back(key);
    }
    // A value with a line feed or under an upper-case key becomes one argument as it stands,
    // quotes and blanks included, even when it is empty or "NOARGS". The case test covers the full
    // key, prefix included. Other values are lexed into words, and "NOARGS" there leaves the
    // option with its name alone.
    if (multiline || is_upper_case_key(key))
        opt.push_back(std::move(text));
    else if (text != "NOARGS")
        Split::by_space_option(opt, text, limits);
    return opt;
}

}  // namespace corvane
