// Prints the SVG path data of the logo mark, the wordmark letters and the Google mark used in
// src/screens/marks.tsx. Shapes are built from circles, ring segments and rounded bars so that
// the artwork stays small and tidy; rerun after changing a measure and paste the output.
const f = (n) => Number(n.toFixed(1)).toString();
const pt = (cx, cy, r, deg) => [cx + r * Math.cos((deg * Math.PI) / 180), cy + r * Math.sin((deg * Math.PI) / 180)];

// A ring segment from angle a to b (degrees, clockwise on screen), centre c, radii R > r.
function ringSegment(cx, cy, R, r, a, b) {
  const large = (b - a) % 360 > 180 ? 1 : 0;
  const [x1, y1] = pt(cx, cy, R, a), [x2, y2] = pt(cx, cy, R, b);
  const [x3, y3] = pt(cx, cy, r, b), [x4, y4] = pt(cx, cy, r, a);
  return `M${f(x1)} ${f(y1)}A${f(R)} ${f(R)} 0 ${large} 1 ${f(x2)} ${f(y2)}L${f(x3)} ${f(y3)}A${f(r)} ${f(r)} 0 ${large} 0 ${f(x4)} ${f(y4)}Z`;
}
// A full ring (even-odd fill not needed: the inner circle runs the other way).
function ring(cx, cy, R, r) {
  return `M${f(cx - R)} ${f(cy)}a${f(R)} ${f(R)} 0 1 0 ${f(2 * R)} 0a${f(R)} ${f(R)} 0 1 0 ${f(-2 * R)} 0Z` +
    `M${f(cx - r)} ${f(cy)}a${f(r)} ${f(r)} 0 1 1 ${f(2 * r)} 0a${f(r)} ${f(r)} 0 1 1 ${f(-2 * r)} 0Z`;
}
// A bar with round ends from (x1,y1) to (x2,y2), w wide.
function capsule(x1, y1, x2, y2, w) {
  const h = w / 2, len = Math.hypot(x2 - x1, y2 - y1);
  const nx = ((y1 - y2) / len) * h, ny = ((x2 - x1) / len) * h;
  return `M${f(x1 + nx)} ${f(y1 + ny)}L${f(x2 + nx)} ${f(y2 + ny)}A${f(h)} ${f(h)} 0 0 0 ${f(x2 - nx)} ${f(y2 - ny)}` +
    `L${f(x1 - nx)} ${f(y1 - ny)}A${f(h)} ${f(h)} 0 0 0 ${f(x1 + nx)} ${f(y1 + ny)}Z`;
}
const rect = (x, y, w, h) => `M${f(x)} ${f(y)}h${f(w)}v${f(h)}h${f(-w)}Z`;

// Logo: a soft blob filling 264 x 260 and a clock hand that bends to the lower left.
const blob =
  "M138 6C196 4 246 30 258 88C268 140 252 198 206 232C164 262 96 262 52 232C14 206 -2 156 6 108C14 54 72 8 138 6Z";
const hand = capsule(132, 58, 132, 130, 30) + capsule(132, 130, 88, 186, 30);

// Wordmark letters: baseline 214, ascender 26, stroke 23, gap 14.
const S = 23, G = 14, base = 214, asc = 26, R = 46, r = 23, cy = base - R, xTop = cy - R;
const bowl = (cx) => ring(cx, cy, R, r);
const W = 2 * R;
const letters = [];
let x = 387;
// H
letters.push(rect(x, asc, S, base - asc) + rect(x + 71, asc, S, base - asc) + rect(x, 108, 94, S)); x += 94 + G;
// o
letters.push(bowl(x + R)); x += W + G;
// u
letters.push(rect(x, xTop, S, cy - xTop) + ringSegment(x + R, cy, R, r, 0, 180) + rect(x + W - S, xTop, S, base - xTop)); x += W + G;
// r
letters.push(rect(x, xTop, S, base - xTop) + ringSegment(x + 52, cy + 6, 52, 29, 200, 290)); x += 56 + G;
// g
letters.push(bowl(x + R) + rect(x + W - S, xTop, S, 2 * R + 4) + ringSegment(x + R, base + 2, R - 4, r - 4, 0, 150)); x += W + G;
// l
letters.push(rect(x, asc, S, base - asc)); x += S + G;
// a
letters.push(bowl(x + R) + rect(x + W - S, xTop, S, base - xTop)); x += W + G;
// d
letters.push(bowl(x + R) + rect(x + W - S, asc, S, base - asc)); x += W + G;
// e
letters.push(ringSegment(x + R, cy, R, r, 25, 360) + rect(x + 4, cy - 10, W - 8, 20));
x += W;

const google = [
  ["#4285F4", `M12 10.1H21.6C21.7 10.7 21.7 11.4 21.7 12C21.7 14.6 20.7 17 19 18.7L16.3 16.6C17.3 15.7 18 14.6 18.2 13.9H12Z`],
  ["#34A853", ringSegment(12, 12, 9.7, 5.9, 40, 150).replace(/^M[^A]+/, (m) => m)],
  ["#FBBC05", ringSegment(12, 12, 9.7, 5.9, 150, 215)],
  ["#EA4335", ringSegment(12, 12, 9.7, 5.9, 215, 318)],
];

console.log(JSON.stringify({ blob, hand, letters: letters.join(""), google, right: x }, null, 1));
