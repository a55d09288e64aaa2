#pragma once

#include "VeloraExport.h"

#include <string>
#include <vector>

// Small records passed by reference between the host and the SDK. Text fields point to text
// that the record does not own: the maker keeps it alive while the record is in use, and the SDK
// copies what it needs during the call that receives the record.

// The values of one equaliser band, in the order of the band's parameters.
struct EQParamValue
{
    double order;
    double fband;
    double bband;
    double qband;
    int filter;
};

// One equaliser preset. Copying copies the name pointer (not the text), the id and the bands.
struct VELORA_SDK_API EQPreset
{
    const char* name;
    int id;
    std::vector<EQParamValue> paramset;

    // No bands, a null name and id 0: a defined value for fields that the maker may not fill.
    EQPreset();
    EQPreset (const EQPreset& other);
    EQPreset& operator= (const EQPreset& other);
    ~EQPreset();
};

// Presets of the room-correction (GVL), headphone (HP) and KT modules.
struct GVLPreset
{
    const char* name;
    int id;
};

struct HPPreset
{
    const char* name;
    int id;
};

struct KTPreset
{
    const char* name;
    int id;
};

// The player's state as the host reports it; every number is passed on unchanged.
struct PlaybackState
{
    int state;
    const char* trackId; // null when there is no current track
    float duration;
    float elapsed;
    float lgain;
    float rgain;
};

struct PlaybackMode
{
    int mode;
};

// A transport command that a client sends to the host: command 0 play, 1 pause.
struct VELORA_SDK_API PlaybackCommand
{
    int command;
    int item;
    const char* itemId;

    PlaybackCommand();
};

// What the host grants a client when it accepts it.
struct Capabilities
{
    int capabilities;
};

// One remote client as the host sees it. The record belongs to the SDK; the host may read it
// only during the call that passes it.
struct ConnectionData
{
    int code;
    char name[40]; // NUL-terminated, cut to its first 39 bytes
    bool authenticated;
    bool disconnected;
    int version;
};

// A client that asks for the heartbeat, as the SDK's one table of clients holds it: the host
// notes what it told each client (VeloraRemoteSDK::setRequestClientNote, inside the heartbeat's
// listener call) and reads here who polls and what each was told.
struct HeartbeatClient
{
    unsigned long long client; // the SDK's number for it, the same while it asks
    bool hasNote;              // the host noted something for it
    unsigned long long note;
    long long askedMsAgo; // since its last heartbeat
    long long intervalMs; // between its last two heartbeats; negative after its first
};

// A remote as the user sees it, to pair it or turn it away: one that announced itself and waits to
// be paired, or a paired one. The code of a waiting remote is for the host to match what the user
// types, never to show: the user types the code the remote shows, which proves that the remote in
// their hand is the one paired.
struct RemoteEntry
{
    int code;
    std::string name;
    std::string address; // the address it announced itself from
    bool paired;
};

// Where a library item comes from. The SDK never interprets it beyond the few values it assigns
// itself (0 for a track made from an id alone, 3 for moods, 4 for a default-made track).
enum VeloraLibraryItemSource : int
{
};
