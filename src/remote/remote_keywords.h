#ifndef TAMREL_REMOTE_REMOTE_KEYWORDS_H
#define TAMREL_REMOTE_REMOTE_KEYWORDS_H
// The remote-control keyword table: one row per keyword in matching order.
// The interpreter dispatches through it; queries and commands read the same
// rows.

#include <cstddef>
#include <string>
#include <vector>

enum class rc_test : unsigned char {
    exact,   // the body equals the word
    prefix,  // the body begins with the word
    value,   // the body equals the word or begins with word ":"
};

enum class rc_kind : unsigned char {
    flag,      // *ivar = ival; query: the truth of the word as asked
    integer,   // *ivar from the value
    real,      // *dvar from the value
    text,      // *svar = copy of the value
    list,      // *svar, with +item / -item editing
    action,    // act only; query answers N/A
    custom,    // act does everything, query included
    readonly,  // query only: "aro=" word ":" value
    pending,   // belongs to a subsystem that does not serve it yet
};

// Row option bits.
enum : unsigned {
    RC_NONNEG = 1u << 0,       // a negative number counts as 0
    RC_EMPTY_NULL = 1u << 1,   // an empty text clears the variable
    RC_REBUILD = 1u << 2,      // do_new_fb(1) after a command
    RC_BLACKFB = 1u << 3,      // check_black_fb() before the rebuild
    RC_PREC_F = 1u << 4,       // fraction answered with "%f" (else "%.3f")
    RC_QUIET = 1u << 5,        // no generic "remote_cmd: setting" line
};

struct rc_keyword;

// One request as a keyword handler sees it.
struct rc_ctx {
    const rc_keyword *kw;
    const char *body;  // the request less "cmd=" / "qry="
    const char *val;   // the text after the first ":", NULL when there is none
    bool query;
    std::string &reply;
    int old_i;         // previous value of a flag/integer row
};

using rc_fn = void (*)(rc_ctx &);

struct rc_keyword {
    const char *word;
    rc_test test;
    rc_kind kind;
    int *ivar;
    int ival;      // the value a flag row writes
    double *dvar;
    char **svar;
    unsigned opts;
    rc_fn act;     // follow-up of a command (flag/value/list), or the handler
    const char *option;  // the option word whose variable the row mirrors, or NULL
};

extern const rc_keyword rc_keywords[];
extern const std::size_t rc_keywords_len;

// The first row that matches body, or NULL.  Read-only rows match only
// queries.
const rc_keyword *rc_find_keyword(const char *body, bool query);

// 1 when a row (its option resolved) has the storage its kind needs.
bool rc_row_storage_ok(const rc_keyword &k);

// Dispatches one normalised, non-empty body and appends the answer (empty
// when the command was simply taken).
void rc_dispatch(const char *body, bool query, std::string &reply);

// The keywords in table order for the usage text: the command forms (a
// trailing ":" where a value follows) or the read-only ones.
std::vector<std::string> rc_keyword_forms(bool readonly);

// Answer helpers for handlers.
void rc_answer(rc_ctx &c, const std::string &value);  // "ans="/"aro=" word ":" value
void rc_answer_int(rc_ctx &c, int value);
void rc_answer_na(rc_ctx &c);

#endif
