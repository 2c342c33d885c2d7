/*
 * Parses with jsoncpp's stream reader; bad text is a non-fatal test failure that shows the
 * parser's message.
 */
#include "tests/support/json_text.h"

#include <gtest/gtest.h>

#include <sstream>

Json::Value parseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
}
