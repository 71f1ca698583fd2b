# Draws the response measured by `zolv-host response`: level and phase against
# a logarithmic frequency axis, one curve per parameter set, each curve's cutoff
# marked by a dashed line of its colour.
#
# Run as: gnuplot -c zolv_response.gp CSV PICTURE TERMINAL CURVES TOP_HZ RATE
#         CUTOFFS TITLES
# CUTOFFS holds one number per curve, separated by spaces (0: no mark);
# TITLES one title per curve, separated by "|". CSV columns: frequency, then per
# curve level (dB), phase (degrees) and the level measured with noise (dB).

csv = ARG1
picture = ARG2
curves = int(ARG4)
top = real(ARG5)
rate = ARG6
cutoffs = ARG7

array titles[curves]
rest = ARG8
do for [k = 1:curves] {
    bar = strstrt(rest, "|")
    if (bar > 0) {
        titles[k] = rest[1:bar - 1]
        rest = rest[bar + 1:]
    } else {
        titles[k] = rest
    }
}

if (ARG3 eq "svg") {
    set terminal svg size 1000,800 dynamic font "sans,12" background rgb "white"
} else {
    set terminal pngcairo size 1000,800 font "sans,10" background rgb "white"
}
set output picture
set datafile separator comma

set multiplot layout 2,1 title sprintf("Frequency response at %s Hz", rate)
set logscale x
set xrange [10:top]
set format x "%g"
set grid xtics mxtics ytics
set key top right box opaque
set lmargin 10

set ylabel "level (dB)"
set yrange [-120:*]
do for [k = 1:curves] {
    cutoff = real(word(cutoffs, k))
    if (cutoff > 0) {
        set arrow k from cutoff, graph 0 to cutoff, graph 1 nohead dashtype 2 linecolor k
        # Near the right edge the label goes left of its line.
        if (cutoff > top / 3) {
            set label k sprintf("%g Hz", cutoff) at cutoff, graph 0.04 right offset -0.5, 0 textcolor lt k
        } else {
            set label k sprintf("%g Hz", cutoff) at cutoff, graph 0.04 left offset 0.5, 0 textcolor lt k
        }
    }
}
plot for [k = 1:curves] csv skip 1 using 1:(column(2 + 3 * (k - 1))) with lines linewidth 2 linecolor k \
    title titles[k]

unset arrow
unset label
unset key
set ylabel "phase (degrees)"
set xlabel "frequency (Hz)"
set yrange [*:*]
# Far down the stop band the phase is the unit's rounding noise: not drawn.
plot for [k = 1:curves] csv skip 1 \
    using 1:(column(2 + 3 * (k - 1)) > -100 ? column(3 + 3 * (k - 1)) : NaN) \
    with lines linewidth 2 linecolor k notitle

unset multiplot
