// The buffers a pad probe sees, one at a time, whether they come alone or in a list.
#pragma once

#include <gst/gst.h>

namespace kx::media {

// Calls `f(buffer)` for each buffer `info` carries, to read (not to replace).
template <typename F>
void for_each_probed_buffer(GstPadProbeInfo* info, F&& f) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) f(b);
    } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
        for (guint i = 0, n = gst_buffer_list_length(list); i < n; ++i)
            f(gst_buffer_list_get(list, i));
    }
}

}  // namespace kx::media
