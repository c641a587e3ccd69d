// The platform's recording service com.norv.recording.RecordingControl at
// /com/norv/recording/RecordingControl. A started recorder records for real: a live
// `gst-launch-1.0 -e` child writes "<card>/current/<recording id>/video/clip_0001.mkv" beside
// "recording.xml"; StopRecording, HaltRecording or DestroyRecorder end it with an end-of-stream
// (the reply follows once the clip is finished), write the clip's description and emit
// "FinishedRecording"; a start emits "CreateRecording" (TriggerName = recorder name, RecordingId,
// TriggerTrigger = the group, StartTime). Events go out on the simulated event bus. Recorders
// belong to no connection: they outlive their creator.
//
// Values: "recording.Possible" (b, true: the RecordingPossible answer), "recording.Card" (s, the
// card root), "recording.Media" (b, true; false records no media, for benchmarks),
// "recording.Recorders" (as, ids in creation order), and per recorder name N "recording.N.Status"
// (u, 0) and "recording.N.Text" (s, "") listed in GetRecordersStatistics (when the status is 0, a
// recorder whose clip could not be written lists status 1 and the failure), "recording.N.Recordings"
// (u, recordings made).
#include "sim/platform/sim.h"
#include "sim/recorder/folder.h"

#include <glib/gstdio.h>

#include <map>
#include <memory>

namespace bwc::sim {
namespace {

// Each handler of the recording interface looks its recorder up by id, changes that recorder's
// state and answers the D-Bus call, either at once or when its clip has ended. A start puts down
// the description and the live clip first and marks the recorder as recording only when both have
// succeeded. A stop is asynchronous: the reply is queued on the recorder, the clip is told to end,
// and the clip's callback leads to the one place that closes the recording, emits the event and
// runs the queued replies. Destroying goes the same way and then removes the recorder from the
// main loop. The map that owns the recorders and the list of their ids in creation order must
// change together.
const char* kXml = R"xml(<node>
  <interface name="com.norv.recording.RecordingControl">
    <method name="RecordingPossible">
      <arg name="storage" type="s" direction="in"/><arg name="possible" type="b" direction="out"/>
    </method>
    <method name="CreateRecorder">
      <arg name="name" type="s" direction="in"/><arg name="label" type="s" direction="in"/>
      <arg name="storage" type="s" direction="in"/><arg name="pre_buffer_ms" type="u" direction="in"/>
      <arg name="post_buffer_ms" type="u" direction="in"/><arg name="audio" type="b" direction="in"/>
      <arg name="flags" type="u" direction="in"/><arg name="parameters" type="s" direction="in"/>
      <arg name="recorder_id" type="s" direction="out"/>
    </method>
    <method name="StartRecording">
      <arg name="recorder_id" type="s" direction="in"/><arg name="group" type="s" direction="in"/>
      <arg name="name" type="s" direction="in"/>
    </method>
    <method name="StopRecording"><arg name="recorder_id" type="s" direction="in"/></method>
    <method name="HaltRecording"><arg name="recorder_id" type="s" direction="in"/></method>
    <method name="DestroyRecorder"><arg name="recorder_id" type="s" direction="in"/></method>
    <method name="GetRecordersStatistics">
      <arg name="statistics" type="a(ssssssustt)" direction="out"/>
    </method>
  </interface>
</node>)xml";

constexpr const char* kNoRecorder = "com.norv.recording.Error.NoSuchRecorder";
constexpr const char* kBusy = "com.norv.recording.Error.Busy";
constexpr const char* kFailed = "com.norv.recording.Error.Failed";

// The state of one recorder, reused from one recording to the next. While "recording" is true
// "clip" may still be null, because no media is written when "recording.Media" is false. The
// recording id, group and start time stay after a stop, so the statistics still name the last
// recording.
struct Recorder {
    std::string id, name, storage, parameters;
    guint pre_buffer_ms = 0;
    bool recording = false;
    std::string recording_id, group, start;
    gint64 started_us = 0;
    std::unique_ptr<folder::LiveClip> clip;
    guint32 failure = 0;  // the recorder's own failure (a clip that could not be written)
    std::string failure_text;
    // More than one call may wait here for the same stop; each entry answers its own invocation.
    std::vector<std::function<void()>> after_stop; // replies waiting for the clip to finish
};

class Recording {
public:
    explicit Recording(Sim& sim) : sim_(sim) {}
    Status start();

private:
    Recorder* find(GDBusMethodInvocation* inv, GVariant* p);
    void event(std::map<std::string, std::string> values);
    void failed_write(Recorder& r, const std::string& failure);
    void finish(Recorder& r);
    // Ends a recording (if one runs) and then runs `then`.
    void stop(Recorder& r, std::function<void()> then);
    void define_recorder_values(const std::string& name);
    void list_ids();

    Sim& sim_;
    std::map<std::string, std::unique_ptr<Recorder>> recorders_;
    // Kept beside the map because the map sorts by random id and so loses the order of creation.
    std::vector<std::string> order_;
};

// The values are keyed by recorder name, not id: two recorders both named "front" share one
// status, text and count. Destroying a recorder leaves them in place, so a later recorder of that
// name goes on counting from the old number.
void Recording::define_recorder_values(const std::string& name)
{
    // Values a test has set before the recorder existed are kept.
    sim_.define_shared("recording." + name + ".Status", Variant(g_variant_new_uint32(0)));
    sim_.define_shared("recording." + name + ".Text", Variant(g_variant_new_string("")));
    sim_.define_shared("recording." + name + ".Recordings", Variant(g_variant_new_uint32(0)));
}

// Publishes the id list; call it after each change of order_, or the value goes stale.
void Recording::list_ids() { (void)sim_.set("recording.Recorders", Variant(strv_variant(order_))); }

// On an unknown id this has already answered the call with an error, so a caller that gets nullptr
// must return without replying again.
Recorder* Recording::find(GDBusMethodInvocation* inv, GVariant* p)
{
    const char* id = nullptr;
    g_variant_get_child(p, 0, "&s", &id);
    auto it = recorders_.find(id);
    if (it != recorders_.end()) return it->second.get();
    g_dbus_method_invocation_return_dbus_error(inv, kNoRecorder, strprintf("no recorder '%s'", id).c_str());
    return nullptr;
}

// Takes the map by value so that it can add the category to its own copy. A signal that cannot be
// sent is only a warning; the recording goes on.
void Recording::event(std::map<std::string, std::string> values)
{
    values["Category"] = "Recording";
    GVariantBuilder v;
    g_variant_builder_init(&v, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, val] : values) g_variant_builder_add(&v, "{ss}", k.c_str(), val.c_str());
    GErrorSlot err;
    // No destination makes this a broadcast. The null in place of a second builder gives an empty
    // dictionary.
    if (!g_dbus_connection_emit_signal(sim_.bus(), nullptr, "/com/norv/EventBus1", "com.norv.EventBus1", "Event",
                                       g_variant_new("(a{ss}a{ss})", &v, nullptr), err.out()))
        g_warning("cannot emit %s: %s", values["EventName"].c_str(), err.message());
}

// Keeps the failure for the statistics only; answering the caller or ending the recording is left
// to the caller. A later failure replaces it, but a later successful recording does not clear it.
void Recording::failed_write(Recorder& r, const std::string& failure)
{
    r.failure = 1;
    r.failure_text = failure;
}

// Closes the recording, called from the clip's callback or directly by stop() when no clip is
// running. If nobody asked for a stop, the queue is empty and only the event tells of the end.
void Recording::finish(Recorder& r)
{
    // Taken once, so that the clip's description and the event carry the same stop time. The
    // description needs the clip's path and must be written before the clip is released.
    const std::string stop = folder::now_iso();
    if (r.clip) (void)folder::write_clip_xml(r.clip->path(), r.start, stop);
    r.clip.reset();
    r.recording = false;
    event({{"EventName", "FinishedRecording"}, {"RecordingId", r.recording_id}, {"StopTime", stop}});
    // The queue is moved out before the replies run, so the recorder is already free for a new
    // recording and a reply that touches the queue cannot disturb this loop.
    auto waiting = std::move(r.after_stop);
    for (auto& w : waiting) w();
}

void Recording::stop(Recorder& r, std::function<void()> then)
{
    if (!r.recording) {
        then();
        return;
    }
    // Queued before the clip is told to end, so that finish() finds the reply. With two stops in a
    // row the first ends the clip and the second only joins the queue; both are answered by the
    // same finish().
    r.after_stop.push_back(std::move(then));
    if (r.after_stop.size() > 1) return; // a stop is already under way
    if (r.clip && r.clip->running()) r.clip->stop();
    else finish(r);
}

Status Recording::start()
{
    // The values are defined before the object is exported, since the handlers read them without
    // checking that they exist.
    sim_.define("recording.Possible", Variant(g_variant_new_boolean(TRUE)));
    sim_.define("recording.Card", Variant(g_variant_new_string("/var/spool/storage/SD_DISK")));
    sim_.define("recording.Media", Variant(g_variant_new_boolean(TRUE)));
    sim_.define("recording.Recorders", Variant(strv_variant({})));
    auto obj = sim_.export_object("com.norv.recording.RecordingControl", "/com/norv/recording/RecordingControl",
                                  kXml, "com.norv.recording.RecordingControl");
    if (!obj) return fail(obj.error());
    dbus::ExportedObject* o = *obj;

    sim_.on_method(o, "RecordingPossible", [this](GDBusMethodInvocation* inv, GVariant*) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@b)", sim_.get("recording.Possible").ref()));
    });
    sim_.on_method(o, "CreateRecorder", [this](GDBusMethodInvocation* inv, GVariant* p) {
        const char *name = nullptr, *storage = nullptr, *params = nullptr;
        guint pre = 0, post = 0, flags = 0;
        gboolean audio = FALSE;
        // The null skips the label.
        g_variant_get(p, "(&s&s&suubu&s)", &name, nullptr, &storage, &pre, &post, &audio, &flags, &params);
        if (!*name) return return_invalid_args(inv, "empty recorder name");
        auto r = std::make_unique<Recorder>();
        r->id = GCharPtr(g_uuid_string_random()).get();
        r->name = name;
        r->storage = storage;
        r->parameters = params;
        r->pre_buffer_ms = pre;
        // Must precede the entry in order_: the statistics read these values for every listed
        // recorder.
        define_recorder_values(r->name);
        // A copy, because the recorder is moved into the map before the id is used again.
        const std::string id = r->id;
        order_.push_back(id);
        recorders_[id] = std::move(r);
        list_ids();
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", id.c_str()));
    });
    sim_.on_method(o, "StartRecording", [this](GDBusMethodInvocation* inv, GVariant* p) {
        Recorder* r = find(inv, p);
        if (!r) return;
        // The flag stays true until finish(), so a start that arrives while a stop is under way is
        // refused too.
        if (r->recording || !r->after_stop.empty())
            return g_dbus_method_invocation_return_dbus_error(inv, kBusy, "the recorder is recording");
        const char* group = nullptr;
        g_variant_get(p, "(s&ss)", nullptr, &group, nullptr);
        r->recording_id = GCharPtr(g_uuid_string_random()).get();
        r->group = group;
        r->start = folder::now_iso();
        r->started_us = g_get_real_time();
        if (g_variant_get_boolean(sim_.get("recording.Media").get())) {
            const std::string dir = sim_.get_string("recording.Card") + "/current/" + r->recording_id;
            if (auto st = folder::write_recording_xml(dir, r->recording_id, r->name, r->group); !st) {
                failed_write(*r, st.error().message());
                return g_dbus_method_invocation_return_dbus_error(inv, kFailed, st.error().message().c_str());
            }
            // The callback holds a plain pointer, so the recorder must stay in the map until its
            // clip has ended; DestroyRecorder stops it first for this reason.
            Recorder* rec = r;
            auto clip = folder::LiveClip::start(dir + "/video/" + folder::clip_name(1), [this, rec](const std::string& f) {
                if (!f.empty()) failed_write(*rec, f);
                finish(*rec);
            });
            if (!clip) {
                failed_write(*r, clip.error().message());
                return g_dbus_method_invocation_return_dbus_error(inv, kFailed, clip.error().message().c_str());
            }
            r->clip = std::move(*clip);
        }
        // Reached only when nothing failed: a failed start leaves the recorder stopped, is not
        // counted and emits no event, though the recorder keeps the new recording id.
        r->recording = true;
        const std::string key = "recording." + r->name + ".Recordings";
        (void)sim_.set(key, Variant(g_variant_new_uint32(g_variant_get_uint32(sim_.get(key).get()) + 1)));
        event({{"EventName", "CreateRecording"}, {"TriggerName", r->name}, {"RecordingId", r->recording_id},
               {"TriggerTrigger", r->group}, {"StartTime", r->start}});
        g_dbus_method_invocation_return_value(inv, nullptr);
    });
    for (const char* method : {"StopRecording", "HaltRecording"}) {
        sim_.on_method(o, method, [this](GDBusMethodInvocation* inv, GVariant* p) {
            Recorder* r = find(inv, p);
            if (!r) return;
            stop(*r, [inv] { g_dbus_method_invocation_return_value(inv, nullptr); });
        });
    }
    sim_.on_method(o, "DestroyRecorder", [this](GDBusMethodInvocation* inv, GVariant* p) {
        Recorder* r = find(inv, p);
        if (!r) return;
        const std::string id = r->id;
        stop(*r, [this, inv, id] {
            // Removed after the stop has finished with it.
            g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer d) -> gboolean {
                // A capturing lambda cannot be a GLib callback, so the work travels as a heap
                // function that is deleted after its single run.
                auto* done = static_cast<std::function<void()>*>(d);
                (*done)();
                delete done;
                return G_SOURCE_REMOVE;
            }, new std::function<void()>([this, inv, id] {
                // Works by id, not by pointer: if two destroy calls waited for the same stop, the
                // second finds nothing to erase and is still answered.
                recorders_.erase(id);
                std::erase(order_, id);
                list_ids();
                g_dbus_method_invocation_return_value(inv, nullptr);
            }), nullptr);
        });
    });
    sim_.on_method(o, "GetRecordersStatistics", [this](GDBusMethodInvocation* inv, GVariant*) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ssssssustt)"));
        for (const auto& id : order_) {
            const Recorder& r = *recorders_.at(id);
            // A scripted status wins over the recorder's own.
            guint32 status = g_variant_get_uint32(sim_.get("recording." + r.name + ".Status").get());
            std::string text = sim_.get_string("recording." + r.name + ".Text");
            // With a scripted status of 0 and an own failure the list shows 1 and the failure
            // text; a scripted 3 stays 3 with the scripted text.
            if (status == 0 && r.failure) {
                status = r.failure;
                text = r.failure_text;
            }
            // The size is that of the clip being written; once the recording has finished there is
            // no clip and it is 0.
            guint64 bytes = 0;
            if (r.clip) {
                GStatBuf st;
                if (g_stat(r.clip->path().c_str(), &st) == 0) bytes = st.st_size;
            }
            // Microseconds to milliseconds: 2,500,000 since the start gives 2500.
            const guint64 ms = r.recording ? (g_get_real_time() - r.started_us) / 1000 : 0;
            g_variant_builder_add(&b, "(ssssssustt)", r.name.c_str(), r.id.c_str(), r.storage.c_str(),
                                  r.recording_id.c_str(), r.group.c_str(), r.recording ? "recording" : "stopped",
                                  status, text.c_str(), bytes, ms);
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ssssssustt))", &b));
    });
    return {};
}

Status start_recording(Sim& sim)
{
    // Never deleted, because the handlers registered by start() capture its address.
    static Recording* service = nullptr; // lives as long as the simulator
    if (!service) service = new Recording(sim);
    return service->start();
}

} // namespace

BWC_SIM_SERVICE("recording", "com.norv.recording.RecordingControl: recorders with live gst-launch clips",
                &start_recording);

} // namespace bwc::sim
