# Debian's JUCE 7.0.5 has a fault in juce_gui_extra that we cannot live with: the Linux web
# browser's "Webview" thread polls the pipes to its GTK child with a zero time-out, so it keeps
# one core at 100% for as long as a WebBrowserComponent exists (harbell always has one: its page).
# The same file's pipe reader loops for ever once the other end is closed, which made the GTK
# child spin when the program went away. Second patch of that file: the browser's thread hands each
# page event to the message thread and waits for it there; a browser deleted after the message loop
# had ended (it ends at once when the display goes away) waited for that thread for ever. Deleting
# it now drops the event and lets the thread go. Third patch of that file: deleting the browser
# waits for its GTK child to end. JUCE looked every 100 ms (so at least 100 ms, a tenth of a quit)
# and counted only a normal exit as an end: a child killed by a signal (Ctrl+C reaches the whole
# group) cost the full 1.5 s and was then signalled again by its reaped process number, and one
# that died of the SIGTERM sent after those 1.5 s made the loop spin for ever. It is now looked for
# every 5 ms, any end counts, and a reaped child is never signalled. Fourth patch of that file: the
# GTK child told the program its page's window id while the requests that make that window could
# still wait in the child's X output buffer; the program then embedded a window the X server did not
# know yet, every call failed without a word, and the window showed a grey area where the page runs
# unseen (1 start in about 30 on two loaded cores). The child now waits until the X server has made
# the window (gdk_flush) before it sends the id. JUCE itself is not forked: at configure time the module
# is copied into the build tree, the small patch in cmake/patches/ is applied to the copy, and the
# juce_gui_extra target compiles the copy instead of /usr/share/juce/modules/juce_gui_extra.
# Headers keep coming from the system module, so everything else sees the same JUCE.
#
# juce_gui_basics: every Linux window runs a "v-blank" timer at the display's refresh rate, or at
# 100 Hz when the rate is unknown (Xvfb, VNC, no window manager), and it wakes the timer and message
# threads at that rate even when nothing on screen changes (~2-3% of a core for an idle harbell).
# The patch lets a window with nothing to paint and no v-blank listener drop to a 4 Hz tick;
# repaint() brings the full rate back at once. Patching this module makes the first build after it
# compile juce_gui_basics once more (about a minute, ccache keeps it afterwards).
# Same file, second patch: the dark-mode detector ran "gsettings" (a child process, waited for up
# to 200 ms) when the desktop object was made, on every start and before the first window, to
# answer a question harbell never asks unless XSETTINGS tells of a theme. It now asks on first use.
#
# juce_audio_formats: the MP3 decoder's intensity-stereo step reads (and scales) past the end of
# its 576 spectral values when a damaged layer III frame makes the last long band start at the
# end of the granule. A user's damaged MP3 file can trigger it on playback or import; the patch
# stops the loop at the end of the array (the band has no values left to scale there).

find_program(HARBELL_PATCH_PROGRAM patch REQUIRED)

# harbell_patch_juce_module(<module> <file in the module> <patch>...): the patches are applied in
# the given order.
function(harbell_patch_juce_module module patched_source)
  set(patch_files ${ARGN})
  get_target_property(module_base ${module} INTERFACE_JUCE_MODULE_PATH)
  set(original_dir ${module_base}/${module})
  set(copy_dir ${CMAKE_BINARY_DIR}/juce-patched/${module})
  set(staging_dir ${CMAKE_BINARY_DIR}/juce-patched/staging)

  # The module's other files are copied as they are (file(COPY) skips unchanged ones).
  file(COPY ${original_dir} DESTINATION ${CMAKE_BINARY_DIR}/juce-patched
       PATTERN ${patched_source} EXCLUDE)

  # Debian ships the sources with CRLF endings; the patch is kept with LF endings so it stays
  # readable, and the patched copy has LF endings too.
  file(READ ${original_dir}/${patched_source} original_text)
  string(REPLACE "\r\n" "\n" original_text "${original_text}")
  file(WRITE ${staging_dir}/original.cpp "${original_text}")
  foreach(patch_file IN LISTS patch_files)
    execute_process(
      COMMAND ${HARBELL_PATCH_PROGRAM} --quiet --batch --forward -o ${staging_dir}/patched.cpp
              ${staging_dir}/original.cpp ${patch_file}
      RESULT_VARIABLE patch_result OUTPUT_VARIABLE patch_output ERROR_VARIABLE patch_output)
    if(NOT patch_result EQUAL 0)
      message(FATAL_ERROR "The patch ${patch_file} does not apply to ${original_dir}/${patched_source} "
                          "(a JUCE other than 7.0.5?):\n${patch_output}")
    endif()
    file(RENAME ${staging_dir}/patched.cpp ${staging_dir}/original.cpp)
  endforeach()
  # Only a changed result touches the copy, so a new configure does not rebuild JUCE.
  file(COPY_FILE ${staging_dir}/original.cpp ${copy_dir}/${patched_source} ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch_files} ${original_dir}/${patched_source})

  # The module target compiles the copy's unity source, which includes the patched file by a
  # relative path.
  get_target_property(sources ${module} INTERFACE_SOURCES)
  list(TRANSFORM sources REPLACE "^${original_dir}/" "${copy_dir}/")
  set_property(TARGET ${module} PROPERTY INTERFACE_SOURCES ${sources})
endfunction()

harbell_patch_juce_module(juce_gui_extra native/juce_linux_X11_WebBrowserComponent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patches/juce_gui_extra-webview-blocking-poll.patch
  ${CMAKE_CURRENT_LIST_DIR}/patches/juce_gui_extra-webview-quit-after-loop.patch
  ${CMAKE_CURRENT_LIST_DIR}/patches/juce_gui_extra-webview-child-end.patch
  ${CMAKE_CURRENT_LIST_DIR}/patches/juce_gui_extra-webview-plug-made-before-its-id.patch)

harbell_patch_juce_module(juce_gui_basics native/juce_linux_Windowing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patches/juce_gui_basics-vblank-idle.patch
  ${CMAKE_CURRENT_LIST_DIR}/patches/juce_gui_basics-dark-mode-on-demand.patch)

harbell_patch_juce_module(juce_audio_formats codecs/juce_MP3AudioFormat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/patches/juce_audio_formats-mp3-intensity-stereo-bound.patch)
