// The SDL gamepad source and the poller, driven through SDL's own virtual gamepads (real SDL
// devices inside the process, no mock of SDL). Timings are asserted loosely: the benchmark in
// bench/pads measures them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "emission_recorder.h"
#include "pads/poll_loop.h"
#include "pads/sdl_gamepad_source.h"
#include "pads/virtual/pads_thread_tasks.h"
#include "pads/virtual/virtual_pad.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Emission = EmissionRecorder::Emission;

json pads_of(const Emission& e) { return json::parse(e.payload); }

bool is_pads(const Emission& e) { return e.event == "pads"; }

// Runs the real poller on its own thread, as the host does, with a hook through which the
// test attaches and drives virtual pads on that thread. The user's configuration folder is an
// empty one of the test's own, so a developer's own mappings play no part.
class PollerOnSdl : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/kx-pads-config-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        config_ = dir;
        setenv("XDG_CONFIG_HOME", dir, 1);
        before_open();
        std::promise<std::string> opened;
        auto ready = opened.get_future();
        thread_ = std::jthread([this, &opened](std::stop_token stop) {
            auto source = SdlGamepadSource::open();
            mapping_problems_ = source.mapping_problems;
            opened.set_value(source.error);
            if (!source.source) return;
            poll_loop(
                recorder_.handle(), *source.source, [this] { tasks_.run_pending(); }, stop);
            pads_.clear();  // before SDL goes away with the source
        });
        ASSERT_EQ(ready.get(), "");
    }

    void TearDown() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        std::filesystem::remove_all(config_);
    }

    // Runs before the gamepad source opens, with the configuration folder in place.
    virtual void before_open() {}

    VirtualPad* attach(VirtualPadLayout layout = {}) {
        return tasks_.call([&] {
            pads_.push_back(std::make_unique<VirtualPad>(layout));
            return pads_.back().get();
        });
    }

    // Runs `change` on the poller's thread just before a drain; returns the number of
    // emissions before it, so the emission at that index is the first that can show it.
    template <class F>
    std::size_t change(F f) {
        return tasks_.call([&] {
            f();
            return recorder_.count();
        });
    }

    json wait_list(std::size_t from, const std::function<bool(const json&)>& match) {
        const long i = recorder_.wait_for(
            from, [&](const Emission& e) { return is_pads(e) && match(pads_of(e)); });
        if (i < 0) {
            ADD_FAILURE() << "no matching `pads` emission";
            return json::array();
        }
        return pads_of(recorder_.all()[i]);
    }

    std::filesystem::path config_;
    std::vector<std::string> mapping_problems_;  // written before the source is opened
    EmissionRecorder recorder_;
    PadsThreadTasks tasks_;
    std::vector<std::unique_ptr<VirtualPad>> pads_;  // touched on the poller's thread only
    std::jthread thread_;
};

auto has_pads(std::size_t n) {
    return [n](const json& list) { return list.size() == n; };
}

TEST_F(PollerOnSdl, ConnectionOrderGivesIdsZeroAndOne) {
    attach({.name = "Pad A"});
    attach({.name = "Pad B"});
    const json list = wait_list(0, has_pads(2));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], 0);
    EXPECT_EQ(list[0]["name"], "Pad A");
    EXPECT_EQ(list[1]["id"], 1);
    EXPECT_EQ(list[1]["name"], "Pad B");
    for (const auto& e : recorder_.all()) {
        const json pads = pads_of(e);
        if (!pads.empty()) EXPECT_EQ(pads[0]["name"], "Pad A");
    }
}

TEST_F(PollerOnSdl, UnplugShowsAtNextEmissionAndIdsAreNotReused) {
    VirtualPad* a = attach({.name = "Pad A"});
    attach({.name = "Pad B"});
    wait_list(0, has_pads(2));

    const std::size_t mark = change([&] { a->detach(); });
    ASSERT_TRUE(recorder_.wait_count(mark + 1));
    const json after = pads_of(recorder_.all()[mark]);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["id"], 1);
    EXPECT_EQ(after[0]["name"], "Pad B");

    const std::size_t mark2 = change(
        [&] { pads_.push_back(std::make_unique<VirtualPad>(VirtualPadLayout{.name = "Pad C"})); });
    const json replugged = wait_list(mark2, has_pads(2));
    ASSERT_EQ(replugged.size(), 2u);
    EXPECT_EQ(replugged[0]["id"], 1);
    EXPECT_EQ(replugged[1]["id"], 2);
    EXPECT_EQ(replugged[1]["name"], "Pad C");
}

TEST_F(PollerOnSdl, StickInsideDeadZoneCircleReadsZeroJustOutsideStartsNearZero) {
    VirtualPad* pad = attach();
    wait_list(0, has_pads(1));

    // 0.07 right and 0.07 up: each axis and the vector (0.099) lie inside the 0.1 circle.
    const std::size_t inside = change([&] {
        pad->set_axis(SDL_CONTROLLER_AXIS_LEFTX, 2294);
        pad->set_axis(SDL_CONTROLLER_AXIS_LEFTY, -2294);
    });
    ASSERT_TRUE(recorder_.wait_count(inside + 1));
    const json still = pads_of(recorder_.all()[inside]);
    EXPECT_EQ(still[0]["lx"], 0);
    EXPECT_EQ(still[0]["ly"], 0);

    // 0.09 right and 0.09 up: the vector (0.127) is just outside.
    const std::size_t outside = change([&] {
        pad->set_axis(SDL_CONTROLLER_AXIS_LEFTX, 2949);
        pad->set_axis(SDL_CONTROLLER_AXIS_LEFTY, -2949);
    });
    const json moved = wait_list(outside, [](const json& l) { return l[0]["lx"] != 0; });
    const float lx = moved[0]["lx"], ly = moved[0]["ly"];
    // Both leave 0 together (up is positive), near 0 rather than near 0.09. They need not be
    // equal: the jitter filter may hold back an axis's last step of under 0.01.
    EXPECT_GT(lx, 0.0f);
    EXPECT_LT(lx, 0.03f);
    EXPECT_GT(ly, 0.0f);
    EXPECT_LT(ly, 0.03f);
}

TEST_F(PollerOnSdl, ChangeBelowJitterCausesNoExtraEmission) {
    VirtualPad* pad = attach();
    const std::size_t start = change([&] { pad->set_axis(SDL_CONTROLLER_AXIS_LEFTX, 16384); });
    const json half =
        wait_list(start, [](const json& l) { return l.size() == 1 && l[0]["lx"] > 0.4; });
    const std::string settled = half.dump();

    // +0.006 of travel, 0.007 after the dead-zone scaling.
    const std::size_t nudged = change([&] { pad->set_axis(SDL_CONTROLLER_AXIS_LEFTX, 16584); });
    std::this_thread::sleep_for(350ms);
    const auto all = recorder_.all();
    EXPECT_LE(all.size() - nudged, 4u) << "more than the heartbeats";
    for (std::size_t i = nudged; i < all.size(); ++i) EXPECT_EQ(pads_of(all[i]).dump(), settled);

    // A change of 0.03 goes through at once.
    const std::size_t moved = change([&] { pad->set_axis(SDL_CONTROLLER_AXIS_LEFTX, 17384); });
    ASSERT_TRUE(recorder_.wait_count(moved + 1));
    EXPECT_GT(pads_of(recorder_.all()[moved])[0]["lx"], half[0]["lx"]);
}

TEST_F(PollerOnSdl, PadsWithAndWithoutAnalogueTriggersAndRightStick) {
    VirtualPad* bare =
        attach({.name = "Bare Pad", .right_stick = false, .analogue_triggers = false});
    VirtualPad* full = attach({.name = "Full Pad"});
    const std::size_t mark = change([&] {
        bare->set_button(SDL_CONTROLLER_BUTTON_START, true);
        bare->set_button(SDL_CONTROLLER_BUTTON_A, true);
        bare->set_button(SDL_CONTROLLER_BUTTON_X, true);         // West: bit 2
        bare->set_axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);       // full up
        bare->set_axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);  // not there: ignored
        full->set_button(SDL_CONTROLLER_BUTTON_Y, true);         // North: bit 3
        full->set_axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);       // full down
        full->set_axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
        full->set_axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);  // half way
    });
    const json list = wait_list(mark, [](const json& l) {
        return l.size() == 2 && l[0]["buttons"] == 133 && l[1]["lt"] == 1;
    });
    ASSERT_EQ(list.size(), 2u);
    const json& b = list[0];
    EXPECT_EQ(b["name"], "Bare Pad");
    EXPECT_EQ(b["start_pressed"], true);
    EXPECT_GT(b["ly"], 0.99);
    EXPECT_EQ(b["rx"], 0);
    EXPECT_EQ(b["ry"], 0);
    EXPECT_EQ(b["lt"], 0);
    EXPECT_EQ(b["rt"], 0);
    const json& f = list[1];
    EXPECT_EQ(f["buttons"], 8);
    EXPECT_EQ(f["start_pressed"], false);
    EXPECT_EQ(f["ry"], -1);
    EXPECT_NEAR(f["rt"].get<double>(), (0.5 - 0.1) / 0.9, 1e-3);

    const std::size_t released = change([&] {
        bare->set_button(SDL_CONTROLLER_BUTTON_START, false);
        full->set_axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    });
    const json after = wait_list(released, [](const json& l) { return l[0]["buttons"] == 5; });
    EXPECT_EQ(after[0]["start_pressed"], false);
    EXPECT_EQ(after[1]["lt"], 0);
}

TEST_F(PollerOnSdl, UnmappedJoystickIsListedByItsSystemNameInTheGenericLayout) {
    testing::internal::CaptureStderr();
    attach({.name = "Mapped Pad"});
    VirtualPad* plain = attach({.name = "Generic   USB  Joystick", .plain_joystick = true});
    const json listed = wait_list(0, has_pads(2));
    // The user learns the GUID that a mapping of their own would need.
    EXPECT_TRUE(std::regex_search(
        testing::internal::GetCapturedStderr(),
        std::regex("gamepad \"Generic   USB  Joystick\" has no mapping and is read in the generic "
                   "layout; a mapping for it starts with [0-9a-f]{32}\n")));
    ASSERT_EQ(listed.size(), 2u);
    // Ids in connection order across both kinds; all values at rest, triggers included.
    EXPECT_EQ(listed[1], json::parse(R"({"id":1,"name":"Generic   USB  Joystick","lx":0,"ly":0,)"
                                     R"("rx":0,"ry":0,"lt":0,"rt":0,"buttons":0,)"
                                     R"("start_pressed":false})"));
    EXPECT_EQ(listed[0]["name"], "Mapped Pad");

    const std::size_t pushed = change([&] {
        plain->set_axis_number(0, 32767);   // left stick right
        plain->set_axis_number(1, -32768);  // left stick up (Y grows downward)
        plain->set_axis_number(2, -32768);  // right stick left
        plain->set_axis_number(3, 32767);   // right stick down
        plain->set_axis_number(5, 32767);   // right trigger in full
        plain->set_button_number(0, true);  // bottom face button: bit 0
        plain->set_button_number(9, true);  // Start: bit 7
        plain->set_button_number(6, true);  // left trigger as a button
        plain->set_hat(0, SDL_HAT_UP | SDL_HAT_LEFT);
        plain->set_button(SDL_CONTROLLER_BUTTON_Y, true);  // named controls: none on a joystick
    });
    const json moved = wait_list(pushed, [](const json& l) {
        return l.size() == 2 && l[1]["buttons"] == 1 + 128 + 2048 + 8192 && l[1]["rt"] == 1;
    });
    ASSERT_EQ(moved.size(), 2u);
    const json& p = moved[1];
    EXPECT_EQ(p["start_pressed"], true);
    EXPECT_GT(p["lx"], 0.99);
    EXPECT_GT(p["ly"], 0.99);
    EXPECT_LT(p["rx"], -0.99);
    EXPECT_LT(p["ry"], -0.99);
    EXPECT_EQ(p["lt"], 1);
    EXPECT_EQ(moved[0]["buttons"], 0);

    // The same filters as a mapped pad: a stick inside the dead zone reads 0, a hat let go
    // releases the D-pad.
    const std::size_t settled = change([&] {
        plain->set_axis_number(0, 2294);
        plain->set_axis_number(1, -2294);
        plain->set_hat(0, SDL_HAT_CENTERED);
        plain->set_button_number(9, false);
    });
    const json back = wait_list(settled, [](const json& l) { return l[1]["buttons"] == 1; });
    EXPECT_EQ(back[1]["lx"], 0);
    EXPECT_EQ(back[1]["ly"], 0);
    EXPECT_EQ(back[1]["start_pressed"], false);
}

// A mapping for the plain joystick, from each place a user can put one. SDL reads the two
// environment variables itself when it starts; the file in the configuration folder is ours.
enum class MappingFrom { ConfigFile, EnvString, EnvFile };

class PollerWithUserMapping : public PollerOnSdl, public testing::WithParamInterface<MappingFrom> {
protected:
    static VirtualPadLayout cheap_pad() {
        return {
            .name = "Cheap Pad", .plain_joystick = true, .vendor_id = 0x1234, .product_id = 0x5678};
    }

    void before_open() override {
        // Swaps the bottom and top face buttons of the generic layout and puts Start on 7.
        const std::string mapping =
            VirtualPad::guid(cheap_pad()) + ",Mapped By User,a:b3,y:b0,start:b7,leftx:a0,lefty:a1,";
        switch (GetParam()) {
            case MappingFrom::ConfigFile: {
                std::filesystem::create_directories(config_ / "kestrix");
                std::ofstream(config_ / "kestrix" / "gamecontrollerdb.txt")
                    << "# my pads\r\n"
                    << mapping << "platform:Linux,\r\n"
                    << "03000000aaaaaaaa0000000000000000,Other Platform,a:b0,platform:Windows\n"
                    << "03000000aaaaaaaa0000000000000000,Typo,a:b0,strat:b7\n";
                break;
            }
            case MappingFrom::EnvString:
                setenv("SDL_GAMECONTROLLERCONFIG", mapping.c_str(), 1);
                break;
            case MappingFrom::EnvFile: {
                const auto file = config_ / "sdl-mappings.txt";
                std::ofstream(file) << mapping << "platform:Linux,\n";
                setenv("SDL_GAMECONTROLLERCONFIG_FILE", file.c_str(), 1);
                break;
            }
        }
    }
};

TEST_P(PollerWithUserMapping, AppliesToThePadItNames) {
    if (GetParam() == MappingFrom::ConfigFile) {
        // The misspelt line is reported with its line number; the others still apply.
        ASSERT_EQ(mapping_problems_.size(), 1u);
        EXPECT_EQ(mapping_problems_[0], (config_ / "kestrix" / "gamecontrollerdb.txt").string() +
                                            ":4: unknown control \"strat\"");
    } else {
        EXPECT_EQ(mapping_problems_, std::vector<std::string>{});
    }
    VirtualPad* pad = attach(cheap_pad());
    const json listed = wait_list(0, has_pads(1));
    EXPECT_EQ(listed[0]["name"], "Mapped By User");

    const std::size_t pressed = change([&] {
        pad->set_button_number(3, true);
        pad->set_button_number(7, true);
    });
    const json after = wait_list(pressed, [](const json& l) { return l[0]["buttons"] != 0; });
    EXPECT_EQ(after[0]["buttons"], 1 + 128);  // South and Start, by the user's numbers
}

INSTANTIATE_TEST_SUITE_P(From, PollerWithUserMapping,
                         testing::Values(MappingFrom::ConfigFile, MappingFrom::EnvString,
                                         MappingFrom::EnvFile),
                         [](const auto& info) {
                             switch (info.param) {
                                 case MappingFrom::ConfigFile:
                                     return "ConfigFolder";
                                 case MappingFrom::EnvString:
                                     return "SdlGameControllerConfig";
                                 default:
                                     return "SdlGameControllerConfigFile";
                             }
                         });

TEST_F(PollerOnSdl, HeartbeatWithNothingChanging) {
    ASSERT_TRUE(recorder_.wait_count(6, 2s));
    const auto all = recorder_.all();
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].event, "pads");
        EXPECT_EQ(all[i].payload, "[]");
        if (i == 0) continue;
        const auto gap = all[i].at - all[i - 1].at;
        // The heartbeat clock restarts after each emission returns, so consecutive emissions
        // are always strictly more than 100 ms apart. The upper bound only has to catch a
        // skipped heartbeat (200 ms) on a busy machine; nominal is 100 to 108 ms.
        EXPECT_GT(gap, 100ms) << "emission " << i;
        EXPECT_LT(gap, 195ms) << "emission " << i;
    }
}

TEST_F(PollerOnSdl, SteadilyMovingStickEmitsEveryCycle) {
    VirtualPad* pad = attach();
    wait_list(0, has_pads(1));

    constexpr int kMoves = 40;
    std::promise<std::size_t> done;
    const std::size_t first = change([] {});
    // One step per cycle: each step re-queues the next from inside the hook.
    auto step = std::make_shared<std::function<void(int)>>();
    *step = [&, step](int k) {
        pad->set_axis(SDL_CONTROLLER_AXIS_LEFTX, static_cast<std::int16_t>(4000 + k * 700));
        if (k + 1 < kMoves) {
            tasks_.post([step, k] { (*step)(k + 1); });
        } else {
            done.set_value(recorder_.count());
        }
    };
    tasks_.post([step] { (*step)(0); });
    const std::size_t last = done.get_future().get();
    ASSERT_TRUE(recorder_.wait_count(last + 1));
    *step = nullptr;

    const auto all = recorder_.all();
    std::vector<Emission> moving;
    for (std::size_t i = first; i <= last; ++i) {
        if (pads_of(all[i])[0]["lx"] != 0) moving.push_back(all[i]);
    }
    // One emission per step, so one per cycle, each further right than the one before.
    ASSERT_EQ(moving.size(), static_cast<std::size_t>(kMoves));
    for (std::size_t i = 1; i < moving.size(); ++i) {
        EXPECT_GT(pads_of(moving[i])[0]["lx"], pads_of(moving[i - 1])[0]["lx"]);
    }
}

TEST(GamepadOpenFailure, OneStderrLineAndOnePadsErrorWithTheText) {
    // SDL cannot be made to fail here, so the failure path is fed its error text directly.
    EmissionRecorder recorder;
    testing::internal::CaptureStderr();
    report_open_failure(recorder.handle(), "No joystick \"driver\"");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gamepad library initialisation failed: No joystick \"driver\"\n");
    const auto all = recorder.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].event, "pads_error");
    EXPECT_EQ(all[0].payload, R"("No joystick \"driver\"")");
}

}  // namespace
