#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/text/exception_text.h"

using namespace velanto;

// The receipt's detail, the installers' messages and the updater's failures all take their words
// from here: a standard exception's own, otherwise the caller's word for the unknown.
TEST(ExceptionText, AStandardExceptionsWordsOrTheCallersWordForAnythingElse) {
    EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("磁盘已满"))), "磁盘已满");
    EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "未知错误");
    EXPECT_EQ(exception_text(std::make_exception_ptr(42), ""), "");
    EXPECT_EQ(exception_text(nullptr), "未知错误");
    try {
        throw std::out_of_range("超出范围");
    } catch (...) {
        EXPECT_EQ(exception_text(std::current_exception()), "超出范围");
    }
}
