// Reading the connection string that the data module builds, and quoting values for it.
#include <gtest/gtest.h>

#include "database/database.h"

namespace {

using sql::ConnectionString;

// Pairs are split at semicolons outside quotes, blanks around keys and plain values are dropped,
// and keys match in any case. Quotes are removed only when the closing one is followed by nothing
// but blanks: "a;b" in quotes loses them, while "x"y keeps them as part of the value. Pieces
// without a key are skipped without spoiling their neighbours.
TEST(ConnectionStringParse, Cases) {
    struct Case {
        const char* text;
        const char* key;
        const char* expected;  // nullptr: the key is absent
    } cases[] = {
        {"Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Data "
         "Source=srv;Initial Catalog=Corvane;User ID=sa;Password=pw",
         "Data Source", "srv"},
        {"Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Data "
         "Source=srv;Initial Catalog=Corvane;User ID=sa;Password=pw",
         "password", "pw"},
        {"Provider=SQLite;Integrated Security=;Data Source=/var/db/a.db", "Integrated Security",
         ""},
        {"Provider=SQLite;Integrated Security=;Data Source=/var/db/a.db", "User ID", nullptr},
        {"Password=", "Password", ""},                                     // empty at the end
        {"  data SOURCE  =  host\\inst  ;", "Data Source", "host\\inst"},  // keys and blanks
        {"Data Source=host,1433", "Data Source", "host,1433"},
        {"Password=\"a;b\";User ID=sa", "Password", "a;b"},  // quoted ";"
        {"Password=\"a;b\";User ID=sa", "User ID", "sa"},
        {"Password=\"a\"\"b\"", "Password", "a\"b"},  // doubled quote
        {"Password='x;\"y';", "Password", "x;\"y"},   // single quotes
        {"Password='it''s'", "Password", "it's"},
        {"Password=\" padded \" ;User ID=u", "Password", " padded "},
        {"Password=\"abc", "Password", "\"abc"},              // never closed: as it stands
        {"Password=\"x\"y;User ID=u", "Password", "\"x\"y"},  // text after the quote
        {"Password=\"x\"y;User ID=u", "User ID", "u"},
        {"Password=ab\"c;User ID=u", "Password", "ab\"c"},  // quote inside a plain value
        {"Password=a=b", "Password", "a=b"},
        {";;Provider=X;;", "Provider", "X"},
        {"Provider=X;Provider=Y", "Provider", "Y"},  // the last one counts
        {"garbage;Provider=X", "Provider", "X"},
        {"", "Provider", nullptr},
        {"=nokey;Provider=X", "Provider", "X"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.key);
        auto cs = ConnectionString::Parse(c.text);
        // A key with an empty value still counts as present: Get returns the empty text and not
        // the default. Only a missing key gives the default, so Has and Get are checked together.
        if (c.expected) {
            EXPECT_TRUE(cs.Has(c.key));
            EXPECT_EQ(cs.Get(c.key, "default"), c.expected);
        } else {
            EXPECT_FALSE(cs.Has(c.key));
            EXPECT_EQ(cs.Get(c.key, "default"), "default");
        }
    }
}

// QuoteValue and Parse must be inverses, whatever separators, quotes or outer blanks the value
// holds. The value a'"b; is the hardest, since it holds both kinds of quote and a semicolon, so
// one kind has to be doubled inside the quotes.
TEST(ConnectionStringQuote, ValuesReadBackWhole) {
    const char* values[] = {"plain",  "a;b", "a\"b", "a'b",        "a'\"b;",   " lead",
                            "trail ", "",    "=eq",  "\"quoted\"", "'single'", "密码;中文"};
    for (const char* v : values) {
        SCOPED_TRACE(v);
        // The password sits between two other pairs, so a value that ends too early or runs on
        // would damage Data Source or be cut itself.
        const std::string text =
            "User ID=sa;Password=" + ConnectionString::QuoteValue(v) + ";Data Source=x";
        auto cs = ConnectionString::Parse(text);
        EXPECT_EQ(cs.Get("Password"), v);
        EXPECT_EQ(cs.Get("Data Source"), "x");
        EXPECT_EQ(cs.Get("User ID"), "sa");
    }
    // Values that need nothing stay as they are.
    EXPECT_EQ(ConnectionString::QuoteValue("abc=1"), "abc=1");
}

}  // namespace
