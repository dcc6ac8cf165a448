#pragma once

// Six ready-made caption tracks showing the animation types and styling options of the caption model. Every
// call builds its track afresh through CaptionBuilder, so the ids differ from call to call.

#include "core/model/CaptionTrack.h"

namespace qv::CaptionAnimationExamples {

// "Highlight Example": one line, highlight animation.
CaptionTrack highlightExample();
// "Karaoke Example": one line, karaoke animation, with a web font (Inter, weight 700) from the web-font
// service.
CaptionTrack karaokeExample();
// "Fade In Example": one centred line without background.
CaptionTrack fadeInExample();
// "Bounce Example": one line with a larger padding and corner radius.
CaptionTrack bounceExample();
// "Multi-Style Example": three lines of different pace.
CaptionTrack multiStyleExample();
// "Tutorial Style": two lines in a monospaced face.
CaptionTrack tutorialStyleExample();

} // namespace qv::CaptionAnimationExamples
