// Module, playback and settings status sections, and the JSON forms of the presets.

#include "Functions.h"
#include "VeloraRestService.h"

#include <limits>

using utility::conversions::to_string_t;
using web::json::value;

// ---------------------------------------------------------------------------------------------
// Preset writers and readers

namespace
{
// Holds the part the preset writers share. v starts as JSON null and turns into an object at the
// first member assignment; the EQ writer then adds its bands to the returned object.
template <class Preset> value modulePresetObject (const Preset& preset)
{
    value v;
    v[U ("name")] = value::string (to_string_t (preset.name));
    v[U ("id")] = value::number (preset.id);
    return v;
}

// A member read as a number must be a JSON number: strings, booleans and null are refused.
const web::json::number& numberAt (const value& object, const utility::char_t* key)
{
    return object.at (key).as_number();
}

// A member read as an int: a number outside the int range is refused like a malformed body (the
// conversion would be undefined); one with a fraction is cut towards zero.
int int32At (const value& object, const utility::char_t* key)
{
    // at() throws when the key is missing and as_number() throws on any other JSON type, so the
    // caller gets either a usable number or an exception, with no default value.
    const web::json::number& number = numberAt (object, key);
    if (number.is_int32())
        return number.to_int32();
    // Reached by numbers stored as doubles, even whole ones such as 3.0, and by integers too wide
    // for an int.
    const double d = number.to_double();
    // The open interval around the int range: every double inside it truncates to an int.
    constexpr double kBelowIntMin = static_cast<double> (std::numeric_limits<int>::min()) - 1.0;
    // With a 32-bit int this is exactly 2147483648.0, so 2147483647.9 passes and becomes
    // 2147483647, while 2147483648 is refused. The limit is converted to double before the 1 is
    // added, because adding it as an int would overflow.
    constexpr double kAboveIntMax = static_cast<double> (std::numeric_limits<int>::max()) + 1.0;
    // Written as a negated "inside" test so that a NaN, which fails both comparisons, is refused
    // too. This must run before the cast below.
    if (! (d > kBelowIntMin && d < kAboveIntMax))
        throw web::json::json_exception ("number out of range");
    return static_cast<int> (d);
}

// Reads the id alone: a name in the body is ignored and the preset's name stays null, so code that
// receives the result must identify the preset by its id. A missing or non-numeric id throws.
template <class Preset> Preset readModulePreset (const value& body)
{
    Preset preset{ nullptr, 0 };
    preset.id = int32At (body, U ("id"));
    return preset;
}
} // namespace

// The overloads that take a preset write JSON; those of the same name that take a JSON value parse
// it.
value VeloraRestService::getGVLPreset (GVLPreset& preset)
{
    return modulePresetObject (preset);
}
value VeloraRestService::getKTPreset (KTPreset& preset)
{
    return modulePresetObject (preset);
}
value VeloraRestService::getHPPreset (HPPreset& preset)
{
    return modulePresetObject (preset);
}

// Adds the bands to the common members, in the order of paramset. A preset without bands gets an
// empty array, not a missing member.
value VeloraRestService::getEQPreset (EQPreset& preset)
{
    value v = modulePresetObject (preset);
    std::vector<value> bands;
    bands.reserve (preset.paramset.size());
    for (const EQParamValue& band : preset.paramset)
    {
        value b;
        b[U ("order")] = value::number (band.order);
        b[U ("fband")] = value::number (band.fband);
        b[U ("bband")] = value::number (band.bband);
        b[U ("qband")] = value::number (band.qband);
        b[U ("filter")] = value::number (band.filter);
        bands.push_back (std::move (b));
    }
    v[U ("paramset")] = value::array (std::move (bands));
    return v;
}

// The inverse of the writer above, except that the name is not read. An absent or null paramset
// gives a preset with no bands. A paramset of another type, or a band lacking one of its five
// members, throws, so no partly read preset is returned.
EQPreset VeloraRestService::getEQPreset (value body)
{
    EQPreset preset;
    preset.id = int32At (body, U ("id"));
    // The has_field test must come first, because at() throws on an absent key.
    if (! body.has_field (U ("paramset")) || body.at (U ("paramset")).is_null())
        return preset;
    for (const value& element : body.at (U ("paramset")).as_array())
    {
        EQParamValue band;
        band.order = numberAt (element, U ("order")).to_double();
        band.fband = numberAt (element, U ("fband")).to_double();
        band.bband = numberAt (element, U ("bband")).to_double();
        band.qband = numberAt (element, U ("qband")).to_double();
        // Unlike the four members above, which keep their fractions, filter is an int: 1.9 is read
        // as 1.
        band.filter = int32At (element, U ("filter"));
        preset.paramset.push_back (band);
    }
    return preset;
}

// The template argument is spelled out here and in the two readers below because a return type
// cannot be deduced from the call.
GVLPreset VeloraRestService::getGVLPreset (value body)
{
    return readModulePreset<GVLPreset> (body);
}
KTPreset VeloraRestService::getKTPreset (value body)
{
    return readModulePreset<KTPreset> (body);
}
HPPreset VeloraRestService::getHPPreset (value body)
{
    return readModulePreset<HPPreset> (body);
}

// ---------------------------------------------------------------------------------------------
// Equaliser and module sections

void VeloraRestService::setEQState (bool enabled)
{
    setSectionMember (m_equalizerSection, "enabled", value::boolean (enabled));
}

void VeloraRestService::setEQCurrentPreset (EQPreset& preset)
{
    setSectionMember (m_equalizerSection, "preset", getEQPreset (preset));
}

// An empty vector still sets presetlist, to an empty array.
void VeloraRestService::setEQPresetList (std::vector<EQPreset>& presets)
{
    std::vector<value> list;
    for (const EQPreset& p : presets)
    {
        // The writer takes a non-const reference, which the const loop variable cannot bind to.
        // The module lists below get the same effect by looping over copies.
        EQPreset copy (p);
        list.push_back (getEQPreset (copy));
    }
    setSectionMember (m_equalizerSection, "presetlist", value::array (std::move (list)));
}

void VeloraRestService::setGVLState (bool enabled)
{
    log_str ("VeloraRestService: setGVLState", enabled ? 1 : 0);
    setSectionMember (m_gvlSection, "enabled", value::boolean (enabled));
}

void VeloraRestService::setGVLGain (int gain)
{
    log_str ("setGVLGain ", gain);
    setSectionMember (m_gvlSection, "gain", value::number (gain));
}

// Hands over the preset object and its bare id in a single publishChanges call. For id 3 the
// members are preset, an object whose own id is 3, and id, the number 3.
void VeloraRestService::setGVLCurrentPreset (GVLPreset& preset)
{
    log_str ("setGVLCurrentPreset ", preset.id);
    std::vector<std::pair<utility::string_t, value>> members;
    members.emplace_back (U ("preset"), getGVLPreset (preset));
    members.emplace_back (U ("id"), value::number (preset.id));
    publishChanges (m_gvlSection, std::move (members), true);
}

void VeloraRestService::setGVLPresetList (std::vector<GVLPreset>& presets)
{
    log_str ("setGVLPresetList ");
    std::vector<value> list;
    for (GVLPreset p : presets)
        list.push_back (getGVLPreset (p));
    setSectionMember (m_gvlSection, "presetlist", value::array (std::move (list)));
}

void VeloraRestService::setKTState (bool enabled)
{
    setSectionMember (m_ktSection, "enabled", value::boolean (enabled));
}

void VeloraRestService::setKTCurrentPreset (KTPreset& preset)
{
    // Built before the lock is taken and kept const, since it is copied twice: into the stored
    // answer and into the section.
    const value object = getKTPreset (preset);
    {
        // The KT preset requests reply what was pushed last: an answer no delivery empties.
        std::lock_guard<std::mutex> lock (m_responseMutex);
        m_ktPresetAnswer = object;
    }
    setSectionMember (m_ktSection, "preset", object);
}

// Overwrites the same stored answer as setKTCurrentPreset, so that answer is an array or a single
// object depending on which of the two ran last. The inner block releases m_responseMutex before
// the section is updated.
void VeloraRestService::setKTPresetList (std::vector<KTPreset>& presets)
{
    std::vector<value> list;
    for (KTPreset p : presets)
        list.push_back (getKTPreset (p));
    const value array = value::array (std::move (list));
    {
        std::lock_guard<std::mutex> lock (m_responseMutex);
        m_ktPresetAnswer = array;
    }
    setSectionMember (m_ktSection, "presetlist", array);
}

void VeloraRestService::setHPState (bool enabled)
{
    setSectionMember (m_hpvxSection, "enabled", value::boolean (enabled));
}

void VeloraRestService::setHPCurrentPreset (HPPreset& preset)
{
    setSectionMember (m_hpvxSection, "preset", getHPPreset (preset));
}

// The array is moved straight into the section, as no second copy is kept, unlike the KT list.
void VeloraRestService::setHPPresetList (std::vector<HPPreset>& presets)
{
    std::vector<value> list;
    for (HPPreset p : presets)
        list.push_back (getHPPreset (p));
    setSectionMember (m_hpvxSection, "presetlist", value::array (std::move (list)));
}

// ---------------------------------------------------------------------------------------------
// Playback and settings sections

void VeloraRestService::setVolumeLevel (int level)
{
    setSectionMember (m_playbackSection, "volumelevel", value::number (level));
}

void VeloraRestService::setMuteState (bool muted)
{
    setSectionMember (m_playbackSection, "mutestate", value::boolean (muted));
}

// A null trackId leaves the trackid member out altogether, so readers must test for its presence.
// The casts select the double overload of value::number.
void VeloraRestService::setPlaybackState (PlaybackState& state)
{
    value object;
    object[U ("duration")] = value::number (static_cast<double> (state.duration));
    object[U ("elapsed")] = value::number (static_cast<double> (state.elapsed));
    if (state.trackId != nullptr)
        object[U ("trackid")] = value::string (to_string_t (state.trackId));
    object[U ("state")] = value::number (state.state);
    object[U ("lgain")] = value::number (static_cast<double> (state.lgain));
    object[U ("rgain")] = value::number (static_cast<double> (state.rgain));
    setSectionMember (m_playbackSection, "playbackstate", std::move (object));
}

// Sent as a bare number, not wrapped in an object as the playback state is.
void VeloraRestService::setPlaybackMode (PlaybackMode& mode)
{
    setSectionMember (m_playbackSection, "playbackmode", value::number (mode.mode));
}

// Null is allowed for current alone, and then that member is left out; the entries of devices must
// point to text. The list member is present even with no devices, as an empty array.
void VeloraRestService::setOutputDeviceList (std::vector<const char*>& devices, const char* current)
{
    value object = value::object();
    if (current != nullptr)
        object[U ("current")] = value::string (to_string_t (current));
    std::vector<value> names;
    for (const char* name : devices)
        names.push_back (value::string (to_string_t (name)));
    object[U ("list")] = value::array (std::move (names));
    setSectionMember (m_settingsSection, "outputdevices", std::move (object));
}
