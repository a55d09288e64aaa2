include(JucePatchedModules)   # juce_gui_extra with the web view's busy wait mended

# All JUCE modules compiled once into one static library that every JUCE-using target links.
# The options below are public: changing one rebuilds all of JUCE, so they are fixed here.
add_library(juce_modules STATIC)
target_link_libraries(juce_modules
  PRIVATE juce::juce_core juce::juce_events juce::juce_data_structures
          juce::juce_audio_basics juce::juce_audio_formats juce::juce_audio_processors
          juce::juce_audio_devices juce::juce_audio_utils juce::juce_dsp
          juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
          juce::juce_cryptography
          juce::pkgconfig_JUCE_BROWSER_LINUX_DEPS
  PUBLIC  PkgConfig::JUCE_SYSTEM_CODECS juce::pkgconfig_JUCE_IMG_LINUX_DEPS CURL::libcurl
          Threads::Threads ${CMAKE_DL_LIBS}
          juce::juce_recommended_config_flags)
target_compile_definitions(juce_modules
  PUBLIC JUCE_WEB_BROWSER=1
         JUCE_USE_CURL=1
         JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
         JUCE_USE_MP3AUDIOFORMAT=1
         JUCE_USE_FLAC=1
         JUCE_USE_OGGVORBIS=1
         JUCE_ALSA=1
         JUCE_JACK=1
         JUCE_MODAL_LOOPS_PERMITTED=1
         JUCE_STANDALONE_APPLICATION=1
         JUCE_DISPLAY_SPLASH_SCREEN=0
         JUCE_REPORT_APP_USAGE=0
         JUCE_USE_XRANDR=1
         JUCE_APPLICATION_NAME_STRING="${PROJECT_NAME}"
         JUCE_APPLICATION_VERSION_STRING="${PROJECT_VERSION}"
  INTERFACE $<TARGET_PROPERTY:juce_modules,COMPILE_DEFINITIONS>)
# JUCE headers come in as system headers so our warning flags do not report JUCE's own code.
target_include_directories(juce_modules SYSTEM INTERFACE $<TARGET_PROPERTY:juce_modules,INCLUDE_DIRECTORIES>)
set_target_properties(juce_modules PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(juce_modules PRIVATE -w)
