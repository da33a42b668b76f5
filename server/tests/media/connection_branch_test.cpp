#include "media/connection_branch.h"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "media/connection.h"
#include "media/view/view_pipeline.h"

namespace kx::media {
namespace {

using namespace std::chrono_literals;

// A view's encoder that starts, or whose tee gains a branch, asks every branch how to allocate
// its buffers. A branch whose frames wait to be paced out onto a slow link must answer at once:
// the encoder, and every other branch of the view, wait for the answer.
TEST(ConnectionBranch, AnswersTheEncodersAllocationQuestionWithoutWaitingForItsFrames) {
    gst_init(nullptr, nullptr);
    Connection connection;
    connection.video.video_pt = 96;
    GstElement* branch = make_branch(connection);
    ASSERT_NE(branch, nullptr);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-vp8,width=160,height=120,framerate=30/1");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, branch, nullptr);
    ASSERT_TRUE(gst_element_link_pads(src, "src", branch, ViewPipeline::kMainInput));

    // The frames stay in the branch's queue, as behind a slow link's pacing.
    GstElement* queue = gst_bin_get_by_name(GST_BIN(branch), "frames");
    ASSERT_NE(queue, nullptr);
    GstPad* out = gst_element_get_static_pad(queue, "src");
    const gulong held = gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (int i = 0; i < 3; ++i) {
        GstBuffer* frame = gst_buffer_new_allocate(nullptr, 1000, nullptr);
        GST_BUFFER_PTS(frame) = i * GST_SECOND / 30;
        ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), frame), GST_FLOW_OK);
    }

    guint waiting = 0;
    for (int i = 0; i < 200 && waiting < 2; ++i) {
        g_usleep(10'000);
        g_object_get(queue, "current-level-buffers", &waiting, nullptr);
    }
    ASSERT_GE(waiting, 2u);

    GstPad* asking = gst_element_get_static_pad(src, "src");
    auto answered = std::async(std::launch::async, [&] {
        GstQuery* query = gst_query_new_allocation(caps, TRUE);
        gst_pad_peer_query(asking, query);
        gst_query_unref(query);
    });
    const bool at_once = answered.wait_for(2s) == std::future_status::ready;
    gst_pad_remove_probe(out, held);  // lets a held question through, whatever happened
    answered.wait();
    EXPECT_TRUE(at_once);

    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(asking);
    gst_object_unref(out);
    gst_object_unref(queue);
    gst_caps_unref(caps);
    gst_object_unref(pipeline);
}

}  // namespace
}  // namespace kx::media
