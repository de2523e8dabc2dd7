/*
 * Checks how a RecipientList splits text at asterisks into addresses and names, and how Reconcile
 * then fits the names to the addresses. Each table case builds a fresh list, while the last list
 * test reuses one to show that Reconcile changes the stored names for good.
 */
#include <gtest/gtest.h>

#include "engine/recipients.h"

namespace tarvex::engine {
namespace {

using Strings = std::vector<std::string>;

TEST(RecipientList, AddressesAreCompactedAndTrimmed) {
    struct Case {
        std::string value;
        Strings expected;
    };
    // A piece without an at sign is dropped. When none is left, the list holds the single text
    // "null", so LastIndex is 0 and not -1.
    const Case cases[] = {
        {"  a@x.org  ", {"a@x.org"}},
        {"a@x.org**b@y.org*", {"a@x.org", "b@y.org"}},
        {"a@x.org*word*b@y.org", {"a@x.org", "b@y.org"}},
        {"word", {"null"}},
        {"word*other", {"null"}},
        {"*", {"null"}},
        {"", {"null"}},
        {"a@x\r\n.org", {"a@x.org"}},
        {"\ta@x.org", {"\ta@x.org"}},
    };
    for (const Case& c : cases) {
        RecipientList list;
        list.SetAddresses(c.value);
        EXPECT_EQ(list.Addresses(), c.expected) << c.value;
        EXPECT_EQ(list.LastIndex(), static_cast<int>(c.expected.size()) - 1);
    }
}

TEST(RecipientList, NamesBeforeReconciliation) {
    struct Case {
        std::string value;
        Strings expected;
    };
    // A doubled separator counts as one, but "* *" is two. Empty names stay until Reconcile.
    const Case cases[] = {
        {"", {"-"}},     {"   ", {"-"}},          {" Ann ", {"Ann"}},
        {"*", {"", ""}}, {" * * ", {"", "", ""}}, {"Ann**Bob", {"Ann", "Bob"}},
    };
    for (const Case& c : cases) {
        RecipientList list;
        list.SetNames(c.value);
        EXPECT_EQ(list.Names(), c.expected) << c.value;
    }
}

TEST(RecipientList, ReconciliationPairsNamesWithAddresses) {
    struct Case {
        std::string addresses;
        std::string names;
        Strings expected;
    };
    const Case cases[] = {
        {"a@x.org*word*b@y.org", "Ann*Bob*Cy", {"Ann", "Bob"}},
        {"a@x*b@x*c@x", "Ann", {"Ann", "-", "-"}},
        {"a@x", "*", {"-"}},
        {"a@x*b@x", "*", {"-", "-"}},
        {"a@x", "-", {"-"}},
        {"a@x*b@x", "  *Bob", {"Bob", "-"}},
    };
    for (const Case& c : cases) {
        RecipientList list;
        list.SetAddresses(c.addresses);
        list.SetNames(c.names);
        list.Reconcile();
        EXPECT_EQ(list.Names(), c.expected) << c.addresses << " / " << c.names;
    }
}

TEST(RecipientList, NamesDroppedByReconciliationStayDropped) {
    RecipientList list;
    list.SetAddresses("a@x*b@x*c@x");
    list.SetNames("Ann*Bob*Cy");
    list.Reconcile();
    // With one address left, Bob and Cy are discarded.
    list.SetAddresses("a@x");
    list.Reconcile();
    list.SetAddresses("a@x*b@x*c@x");
    list.Reconcile();
    EXPECT_EQ(list.Names(), (Strings{"Ann", "-", "-"}));
}

TEST(Cleaning, RemovesLineBreaksThenSpacesOnly) {
    // Trimming stops at the tab, so the space before it stays.
    EXPECT_EQ(Cleaned("  some\r\none \t "), "someone \t");
    EXPECT_EQ(TrimSpaces("   "), "");
}

}  // namespace
}  // namespace tarvex::engine
