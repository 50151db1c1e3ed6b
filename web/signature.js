// signature.js: a signature as strokes of raw pen samples, drawn as smooth curves whose width
// follows the pen's pressure, and exported as SVG or PNG. No dependencies.
//
// Coordinates are the pad's (0..width, 0..height). Each stroke is drawn as a chain of quadratic
// curves through the midpoints of successive samples (the samples are the control points), so
// the line is smooth without running ahead of the pen: every sample draws the piece that ends
// halfway to it, and the lift finishes the stroke.

const MIN_WIDTH = 1.4;      // line width at the lightest touch, in pad units
const MAX_WIDTH = 7.5;      // at full pressure
const PRESSURE_SMOOTHING = 0.45;  // share of the new sample in the running pressure

/** Line width for a pressure of level levels. */
export function pressureWidth(pressure, level) {
  const share = level > 0 ? Math.min(Math.max(pressure / level, 0), 1) : 0.5;
  return MIN_WIDTH + (MAX_WIDTH - MIN_WIDTH) * Math.pow(share, 0.8);
}

const mid = (a, b) => ({ x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 });

/** The strokes of one signature and the curve pieces that draw them. */
export class Signature {
  constructor({ width = 800, height = 480, pressureLevel = 2048 } = {}) {
    this.width = width;
    this.height = height;
    this.pressureLevel = pressureLevel;
    this.clear();
  }

  clear() {
    this.strokes = [];      // each: { points: [{x, y, pressure}], segments: [...] }
    this._open = null;      // the stroke the pen is writing, if any
    this._pressure = 0;     // smoothed pressure of the open stroke
  }

  get isEmpty() { return this.strokes.length === 0; }

  get pointCount() { return this.strokes.reduce((n, s) => n + s.points.length, 0); }

  /** Adds pen samples ({x, y, pressure}; pressure 0 lifts the pen). Returns the new pieces,
   *  in drawing order, for incremental drawing. */
  add(samples) {
    const drawn = [];
    for (const s of samples) this._addOne(s, drawn);
    return drawn;
  }

  _addOne({ x, y, pressure }, drawn) {
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    if (!(pressure > 0)) {
      if (this._open) this._finish(drawn);
      return;
    }
    const point = { x, y, pressure };
    if (!this._open) {
      this._open = { points: [point], segments: [] };
      this.strokes.push(this._open);
      this._pressure = pressure;
      this._push(drawn, { kind: 'dot', x, y, w: this._width() });
      return;
    }
    const pts = this._open.points;
    const last = pts[pts.length - 1];
    if (last.x === x && last.y === y) {  // the pen rests: only the pressure changes
      last.pressure = Math.max(last.pressure, pressure);
      return;
    }
    pts.push(point);
    this._pressure += (pressure - this._pressure) * PRESSURE_SMOOTHING;
    const n = pts.length;
    const from = n === 2 ? pts[0] : mid(pts[n - 3], pts[n - 2]);
    const ctrl = pts[n - 2];
    this._push(drawn, { kind: 'curve', from, ctrl, to: mid(ctrl, point), w: this._width() });
  }

  _finish(drawn) {
    const pts = this._open.points;
    if (pts.length >= 2) {
      const last = pts[pts.length - 1];
      const from = mid(pts[pts.length - 2], last);
      this._push(drawn, { kind: 'curve', from, ctrl: last, to: last, w: this._width() });
    }
    this._open = null;
  }

  _width() { return pressureWidth(this._pressure, this.pressureLevel); }

  _push(drawn, segment) {
    this._open.segments.push(segment);
    drawn.push(segment);
  }

  /** Every piece of every stroke, in drawing order. */
  *segments() {
    for (const stroke of this.strokes) yield* stroke.segments;
  }

  /** The signature as an SVG document of the pad's size (transparent background). */
  toSVG({ color = '#111827' } = {}) {
    const f = (v) => String(Math.round(v * 100) / 100);
    const parts = [];
    for (const s of this.segments()) {
      if (s.kind === 'dot') {
        parts.push(`<circle cx="${f(s.x)}" cy="${f(s.y)}" r="${f(s.w / 2)}" fill="${color}"/>`);
      } else {
        parts.push(`<path d="M${f(s.from.x)} ${f(s.from.y)}Q${f(s.ctrl.x)} ${f(s.ctrl.y)} ${f(s.to.x)} ${f(s.to.y)}"` +
                   ` stroke-width="${f(s.w)}"/>`);
      }
    }
    return `<?xml version="1.0" encoding="UTF-8"?>\n` +
      `<svg xmlns="http://www.w3.org/2000/svg" width="${this.width}" height="${this.height}" ` +
      `viewBox="0 0 ${this.width} ${this.height}">\n` +
      `<g fill="none" stroke="${color}" stroke-linecap="round" stroke-linejoin="round">\n` +
      parts.join('\n') + `\n</g>\n</svg>\n`;
  }
}

/** Draws pieces of a signature onto a 2D context whose units are scale times the pad's. */
export function drawSegments(ctx, segments, scale, color = '#111827') {
  ctx.save();
  ctx.scale(scale, scale);
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  for (const s of segments) {
    ctx.beginPath();
    if (s.kind === 'dot') {
      ctx.arc(s.x, s.y, s.w / 2, 0, Math.PI * 2);
      ctx.fill();
    } else {
      ctx.lineWidth = s.w;
      ctx.moveTo(s.from.x, s.from.y);
      ctx.quadraticCurveTo(s.ctrl.x, s.ctrl.y, s.to.x, s.to.y);
      ctx.stroke();
    }
  }
  ctx.restore();
}

/** A canvas of the pad's size times scale with the whole signature (transparent background). */
export function renderToCanvas(signature, scale = 2) {
  const canvas = document.createElement('canvas');
  canvas.width = Math.round(signature.width * scale);
  canvas.height = Math.round(signature.height * scale);
  drawSegments(canvas.getContext('2d'), signature.segments(), scale);
  return canvas;
}
