# Debian's JUCE 7.0.5 has a fault in juce_gui_extra that we cannot live with: the Linux web
# browser's "Webview" thread polls the pipes to its GTK child with a zero time-out, so it keeps
# one core at 100% for as long as a WebBrowserComponent exists (harbell always has one: its page).
# The same file's pipe reader loops for ever once the other end is closed, which made the GTK
# child spin when the program went away. JUCE itself is not forked: at configure time the module
# is copied into the build tree, the small patch in cmake/patches/ is applied to the copy, and the
# juce_gui_extra target compiles the copy instead of /usr/share/juce/modules/juce_gui_extra.
# Headers keep coming from the system module, so everything else sees the same JUCE.

find_program(HARBELL_PATCH_PROGRAM patch REQUIRED)

function(harbell_patch_juce_module module patch_file patched_source)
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
  execute_process(
    COMMAND ${HARBELL_PATCH_PROGRAM} --quiet --batch --forward -o ${staging_dir}/patched.cpp
            ${staging_dir}/original.cpp ${patch_file}
    RESULT_VARIABLE patch_result OUTPUT_VARIABLE patch_output ERROR_VARIABLE patch_output)
  if(NOT patch_result EQUAL 0)
    message(FATAL_ERROR "The patch ${patch_file} does not apply to ${original_dir}/${patched_source} "
                        "(a JUCE other than 7.0.5?):\n${patch_output}")
  endif()
  # Only a changed result touches the copy, so a new configure does not rebuild JUCE.
  file(COPY_FILE ${staging_dir}/patched.cpp ${copy_dir}/${patched_source} ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patch_file} ${original_dir}/${patched_source})

  # The module target compiles the copy's unity source, which includes the patched file by a
  # relative path.
  get_target_property(sources ${module} INTERFACE_SOURCES)
  list(TRANSFORM sources REPLACE "^${original_dir}/" "${copy_dir}/")
  set_property(TARGET ${module} PROPERTY INTERFACE_SOURCES ${sources})
endfunction()

harbell_patch_juce_module(juce_gui_extra
  ${CMAKE_CURRENT_LIST_DIR}/patches/juce_gui_extra-webview-blocking-poll.patch
  native/juce_linux_X11_WebBrowserComponent.cpp)
