#pragma once

/** The program's command ids: one id space for menus, keys, the remote bridge and the tool
    windows. Upper half 0x3 windows and pages, 0x4 application actions, 0x5 transport. */
enum CommandIds
{
    kCmdDeviceSettings = 0x30000,
    kCmdLibrary = 0x30001,
    kCmdDownload = 0x30002,
    kCmdUserManual = 0x30003,
    kCmdFaq = 0x30004,
    kCmdFitToScreen = 0x30005,
    kCmdEqualizer = 0x30006,
    kCmdPairing = 0x30007,
    kCmdGVL = 0x30009,
    kCmdReserved = 0x3001A,
    kCmdMirelStream = 0x40001,
    kCmdLaunchInBrowser = 0x40003,
    kCmdAddToLibrary = 0x40004,
    kCmdScanITunes = 0x40005,
    kCmdSave = 0x40006,
    kCmdPlay = 0x50001,
    kCmdStop = 0x50002,
    kCmdNextTrack = 0x50003,
    kCmdPreviousTrack = 0x50004,
    kCmdVolumeUp = 0x50005,
    kCmdVolumeDown = 0x50006,
    kCmdMute = 0x50007
};
