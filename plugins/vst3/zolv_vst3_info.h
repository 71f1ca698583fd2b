// The build-time facts of the VST3 plug-ins, as DPF wants them: DPF reads
// them through a header named DistrhoPluginInfo.h, which the build writes
// for each channel layout (defining ZOLV_VST3_CHANNELS) and which includes
// this one. The name, version and parameters are not here: the plug-in reads
// them from the effect library at run time.
#pragma once

#ifndef ZOLV_VST3_CHANNELS
#error "ZOLV_VST3_CHANNELS (1 or 2) comes from the generated DistrhoPluginInfo.h"
#endif
#if ZOLV_VST3_CHANNELS != 1 && ZOLV_VST3_CHANNELS != 2
#error "ZOLV_VST3_CHANNELS must be 1 or 2"
#endif

#define DISTRHO_PLUGIN_BRAND "ZOLV"
// DPF requires a name and a URI at compile time; the VST3 factory shows
// the name the plug-in returns at run time, and only DPF's LV2 target, which
// is not built, would use the URI.
#define DISTRHO_PLUGIN_NAME "ZOLV Lowpass"
#if ZOLV_VST3_CHANNELS == 1
#define DISTRHO_PLUGIN_URI "urn:zolv:vst3:lowpass-mono"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Filter|Mono"
#else
#define DISTRHO_PLUGIN_URI "urn:zolv:vst3:lowpass-stereo"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Filter|Stereo"
#endif

#define DISTRHO_PLUGIN_NUM_INPUTS ZOLV_VST3_CHANNELS
#define DISTRHO_PLUGIN_NUM_OUTPUTS ZOLV_VST3_CHANNELS

#define DISTRHO_PLUGIN_HAS_UI 0
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 0
#define DISTRHO_PLUGIN_WANT_LATENCY 0
#define DISTRHO_PLUGIN_WANT_PROGRAMS 0
#define DISTRHO_PLUGIN_WANT_STATE 0
#define DISTRHO_PLUGIN_WANT_TIMEPOS 0
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 0
#define DISTRHO_PLUGIN_WANT_MIDI_OUTPUT 0
