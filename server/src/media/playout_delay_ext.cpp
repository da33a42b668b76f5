/*
 * Registers a GObject subclass of GStreamer's RTP header extension on first use and hands an
 * instance to a payloader that asks for the playout-delay URI. The delay lives in a shared atomic:
 * whoever holds it stores a new value, and the next write picks it up without touching the
 * extension. The signal handler and each extension hold on to the atomic through their own
 * callback data, so neither depends on the other's lifetime.
 */
#include "media/playout_delay_ext.h"

#include <cstring>
#include <string>
#include <string_view>

#include "media/callback_data.h"
#include "media/playout_delay.h"

namespace kx::media {
namespace {

// The parent struct must stay first: GObject treats a pointer to the instance as a pointer to its
// parent, and the casts below rely on that.
struct KxPlayoutDelay {
    GstRTPHeaderExtension parent;
    std::atomic<int>* delay_ms;  // kept alive by the object's data "kx-delay"
};
struct KxPlayoutDelayClass {
    GstRTPHeaderExtensionClass parent_class;
};

GstRTPHeaderExtensionFlags supported_flags(GstRTPHeaderExtension*) {
    return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                   GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize max_size(GstRTPHeaderExtension*, const GstBuffer*) { return 3; }

gssize write(GstRTPHeaderExtension* ext, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
             guint8* data, gsize size) {
    // A negative result reports failure to the caller; the three bytes must never run past the
    // space given.
    if (size < 3) return -1;
    const std::atomic<int>* delay = reinterpret_cast<KxPlayoutDelay*>(ext)->delay_ms;
    // GObject zero-fills a new instance, so the pointer is null until new_playout_delay_extension
    // sets it, and 0 ms is written then. With 25 ms the bytes are 00 20 02.
    const int ms = delay ? delay->load(std::memory_order_relaxed) : 0;
    const auto bytes = playout_delay_bytes(ms, ms);
    std::memcpy(data, bytes.data(), bytes.size());
    return 3;
}

gboolean read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize size,
              GstBuffer*) {
    return size >= 3;  // nothing to do with a delay we are told
}

void class_init(gpointer klass, gpointer) {
    auto* ext = static_cast<GstRTPHeaderExtensionClass*>(klass);
    ext->get_supported_flags = supported_flags;
    ext->get_max_size = max_size;
    ext->write = write;
    ext->read = read;
    gst_element_class_set_static_metadata(
        GST_ELEMENT_CLASS(klass), "Playout delay", GST_RTP_HDREXT_ELEMENT_CLASS,
        "Tells the receiver how long it may hold a frame", "KESTRIX");
    const std::string uri(kPlayoutDelayUri);
    gst_rtp_header_extension_class_set_uri(ext, uri.c_str());
}

GType playout_delay_type() {
    // A type name can be registered only once per process; the static's initialisation runs once
    // even when several threads arrive together.
    static const GType type = [] {
        const GTypeInfo info{
            sizeof(KxPlayoutDelayClass), nullptr, nullptr, class_init, nullptr, nullptr,
            sizeof(KxPlayoutDelay),      0,       nullptr, nullptr};
        return g_type_register_static(GST_TYPE_RTP_HEADER_EXTENSION, "KxPlayoutDelay", &info,
                                      GTypeFlags{});
    }();
    return type;
}

}  // namespace

void write_playout_delay(GstElement* pay, PlayoutDelayMs delay) {
    connect_signal(pay, "request-extension",
                   G_CALLBACK(+[](GstElement*, guint id, const gchar* uri,
                                  gpointer data) -> GstRTPHeaderExtension* {
                       // Null declines the request, so other extensions are left to other
                       // handlers.
                       if (!uri || std::string_view(uri) != kPlayoutDelayUri) return nullptr;
                       return new_playout_delay_extension(id, from_callback<PlayoutDelayMs>(data));
                   }),
                   std::move(delay));
}

GstRTPHeaderExtension* new_playout_delay_extension(guint id, PlayoutDelayMs delay) {
    auto* ext = static_cast<GstRTPHeaderExtension*>(g_object_new(playout_delay_type(), nullptr));
    // A new GStreamer object starts with a floating reference; sinking it gives the caller a real
    // one to own.
    gst_object_ref_sink(ext);
    gst_rtp_header_extension_set_id(ext, id);
    // The raw pointer has to be taken before the next statement moves `delay` away; the object
    // data then keeps the atomic alive until the extension is destroyed.
    reinterpret_cast<KxPlayoutDelay*>(ext)->delay_ms = delay.get();
    g_object_set_data_full(G_OBJECT(ext), "kx-delay", callback_data(std::move(delay)),
                           free_callback_data<PlayoutDelayMs>);
    return ext;
}

}  // namespace kx::media
