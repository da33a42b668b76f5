/*
 * Pins the JSON exchanged with a station in both directions. Outgoing messages are compared as
 * whole strings, so key order and spacing count, while incoming text is reduced to a request
 * value, with Ignored for whatever does not fit.
 */
#include "game/event_messages.h"

#include <gtest/gtest.h>

namespace kx::game {
namespace {

TEST(EventMessages, ExactlyTheStationsObjects) {
    // An empty notice leaves the key out altogether.
    EXPECT_EQ(state_message({1, 2}, ""), R"({"type":"state","daziza_allowed":1,"daziza_left":2})");
    EXPECT_EQ(state_message({0, 1}, "DAZIZA active \u2014 double points"),
              "{\"type\":\"state\",\"daziza_allowed\":0,\"daziza_left\":1,"
              "\"notice\":\"DAZIZA active \u2014 double points\"}");
    EXPECT_EQ(cue_message("AutoStart"), R"({"type":"cue","cue":"AutoStart"})");
    // In the raw literal the backslashes are real characters: quotes inside the text must arrive
    // escaped.
    EXPECT_EQ(notice_message("Red1 \"entered\" DAZIZA"),
              R"({"type":"notice","text":"Red1 \"entered\" DAZIZA"})");
}

TEST(EventMessages, OnlyAnEnterDazizaObjectAsksForAnything) {
    struct Case {
        const char* text;
        StationRequest want;
    };
    // Spacing and extra keys are tolerated, but the type's case is not; a numeric type or cut-off
    // object is ignored without throwing.
    const Case cases[] = {
        {R"({"type":"enter_daziza"})", StationRequest::EnterDaziza},
        {R"({ "type" : "enter_daziza", "extra": 1 })", StationRequest::EnterDaziza},
        {"", StationRequest::Ignored},
        {"not json", StationRequest::Ignored},
        {R"("enter_daziza")", StationRequest::Ignored},
        {R"(["enter_daziza"])", StationRequest::Ignored},
        {R"({"type":"ENTER_DAZIZA"})", StationRequest::Ignored},
        {R"({"type":7})", StationRequest::Ignored},
        {R"({"kind":"enter_daziza"})", StationRequest::Ignored},
        {R"({"type":"enter_daziza")", StationRequest::Ignored},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_station_message(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kx::game
