// The viewer's keyboard shortcuts: one table, read by the viewer (which binds each action) and
// by the help page (which lists them), so the two cannot drift apart.

/**
 * Each entry: action name, the keys (as shown to people), a description, and match(event).
 * Keys follow KeyboardEvent.key; "Ctrl" also accepts the Command key on macOS. The command
 * palette lists every entry, those without keys too (keys [], no match); `perChannel` entries
 * are listed once per channel, `desktop` ones only in the desktop application.
 */
const ctrl = (e) => e.ctrlKey || e.metaKey;
const plain = (e) => !e.ctrlKey && !e.metaKey && !e.altKey;

export const SHORTCUTS = [
  { action: 'nextZ', keys: ['.', 'PageDown'], text: 'Next Z plane',
    match: (e) => plain(e) && (e.key === '.' || e.key === 'PageDown') },
  { action: 'prevZ', keys: [',', 'PageUp'], text: 'Previous Z plane',
    match: (e) => plain(e) && (e.key === ',' || e.key === 'PageUp') },
  { action: 'nextT', keys: [']'], text: 'Next time point', match: (e) => plain(e) && e.key === ']' },
  { action: 'prevT', keys: ['['], text: 'Previous time point', match: (e) => plain(e) && e.key === '[' },
  { action: 'play', keys: ['\\'], text: 'Play / pause (time, or Z when there is no time)',
    match: (e) => plain(e) && e.key === '\\' },
  { action: 'toggleChannel', keys: ['1', '…', '9'], text: 'Show / hide channel 1 … 9',
    match: (e) => plain(e) && /^[1-9]$/.test(e.key), arg: (e) => Number(e.key) - 1, perChannel: true },
  { action: 'toggleLayers', keys: ['H'], text: 'Show / hide all binary layers',
    match: (e) => plain(e) && (e.key === 'h' || e.key === 'H') },
  { action: 'zoomIn', keys: ['+'], text: 'Zoom in', match: (e) => plain(e) && (e.key === '+' || e.key === '=') },
  { action: 'zoomOut', keys: ['-'], text: 'Zoom out', match: (e) => plain(e) && (e.key === '-' || e.key === '_') },
  { action: 'pan', keys: ['←', '→', '↑', '↓'], text: 'Pan the view', arg: (e) => e.key,
    match: (e) => plain(e) && !e.shiftKey && ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(e.key) && e.target?.type !== 'range' },
  { action: 'nextWell', keys: ['Shift', '→'], text: 'Next well of a plate', match: (e) => plain(e) && e.shiftKey && e.key === 'ArrowRight' },
  { action: 'prevWell', keys: ['Shift', '←'], text: 'Previous well of a plate', match: (e) => plain(e) && e.shiftKey && e.key === 'ArrowLeft' },
  { action: 'finishShape', keys: ['Enter'], text: 'Measure: close the polygon being drawn', match: (e) => plain(e) && e.key === 'Enter' },
  { action: 'fit', keys: ['0'], text: 'Fit the image to the window', match: (e) => plain(e) && e.key === '0' },
  { action: 'actualSize', keys: ['Ctrl', '1'], text: 'Zoom to 100 % (one screen pixel per image pixel)',
    match: (e) => ctrl(e) && !e.altKey && (e.key === '1' || e.code === 'Digit1') },
  { action: 'scaleBar', keys: ['B'], text: 'Show / hide the scale bar',
    match: (e) => plain(e) && (e.key === 'b' || e.key === 'B') },
  { action: 'channelsPanel', keys: ['Shift', 'C'], text: 'Show / hide the channels panel',
    match: (e) => !ctrl(e) && !e.altKey && e.shiftKey && (e.key === 'C' || e.key === 'c') },
  { action: 'toggle3d', keys: ['Ctrl', 'Y'], text: 'Switch between the 2D and the 3D view',
    match: (e) => ctrl(e) && !e.altKey && (e.key === 'y' || e.key === 'Y') },
  { action: 'togglePlate', keys: ['W'], text: 'Show / hide the whole plate (plate files); arrow keys move between wells, Enter shows one',
    match: (e) => plain(e) && !e.shiftKey && (e.key === 'w' || e.key === 'W') },
  { action: 'toolPan', keys: ['V'], text: 'Measure: pan the view and select shapes',
    match: (e) => plain(e) && (e.key === 'v' || e.key === 'V') },
  { action: 'toolLine', keys: ['L'], text: 'Measure: draw a line (intensity profile)',
    match: (e) => plain(e) && (e.key === 'l' || e.key === 'L') },
  { action: 'toolRect', keys: ['R'], text: 'Measure: draw a rectangle', match: (e) => plain(e) && (e.key === 'r' || e.key === 'R') },
  { action: 'toolEllipse', keys: ['E'], text: 'Measure: draw an ellipse', match: (e) => plain(e) && (e.key === 'e' || e.key === 'E') },
  { action: 'toolPolygon', keys: ['G'], text: 'Measure: draw a polygon (double-click closes it)',
    match: (e) => plain(e) && (e.key === 'g' || e.key === 'G') },
  { action: 'toolPoint', keys: ['P'], text: 'Annotate: place points (counting by hand)', match: (e) => plain(e) && (e.key === 'p' || e.key === 'P') },
  { action: 'toolText', keys: ['T'], text: 'Annotate: place a text label', match: (e) => plain(e) && (e.key === 't' || e.key === 'T') },
  { action: 'toolArrow', keys: ['A'], text: 'Annotate: draw an arrow', match: (e) => plain(e) && (e.key === 'a' || e.key === 'A') },
  { action: 'undo', keys: ['Ctrl', 'Z'], text: 'Undo the last change of the annotations', match: (e) => (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.key === 'z' || e.key === 'Z') },
  { action: 'addMeasurement', keys: ['M'], text: 'Measure: add the statistics of the selected shape to the results',
    match: (e) => plain(e) && (e.key === 'm' || e.key === 'M') },
  { action: 'cancelShape', keys: ['Esc'], text: 'Measure: cancel the drawing, or drop the selected shape',
    match: (e) => plain(e) && e.key === 'Escape' },
  { action: 'deleteShape', keys: ['Delete'], text: 'Measure: delete the selected shape', match: (e) => plain(e) && e.key === 'Delete' },
  { action: 'toggleSplit', keys: ['S'], text: 'Split channels: every channel in its own panel beside the composite',
    match: (e) => plain(e) && (e.key === 's' || e.key === 'S') },
  { action: 'toggleOrtho', keys: ['O'], text: 'Show / hide the XZ and YZ views (Z-stacks; click the image to move them)',
    match: (e) => plain(e) && (e.key === 'o' || e.key === 'O') },
  { action: 'help', keys: ['F1'], text: 'Help', match: (e) => e.key === 'F1' },
  { action: 'open', keys: ['Ctrl', 'O'], text: 'Open a file (desktop application)', desktop: true,
    match: (e) => ctrl(e) && !e.altKey && (e.key === 'o' || e.key === 'O') },
  { action: 'info', keys: ['Ctrl', 'I'], text: 'Image information',
    match: (e) => ctrl(e) && !e.altKey && (e.key === 'i' || e.key === 'I') },
  { action: 'palette', keys: ['Ctrl', 'Shift', 'P', 'Ctrl', 'K'], text: 'Command palette: find any action by typing',
    match: (e) => ctrl(e) && !e.altKey && ((e.shiftKey && (e.key === 'P' || e.key === 'p')) || (!e.shiftKey && (e.key === 'k' || e.key === 'K'))) },
  { action: 'openRecent', keys: [], text: 'Open a recent file (desktop application)', desktop: true, match: () => false },
  { action: 'exportPng', keys: [], text: 'Save the view as a PNG image', match: () => false },
  { action: 'exportMovie', keys: [], text: 'Export movie… (the Export dialog: movie, montage, OME-TIFF)', match: () => false },
];

/** Whether a key event belongs to a field that takes typed text (the field keeps its keys). */
export function isTypingTarget(target) {
  if (!target || typeof Element === 'undefined' || !(target instanceof Element)) return false;
  if (target.isContentEditable) return true;
  if (target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
  if (target.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'range', 'color', 'submit', 'reset'].includes(target.type);
}

/** The shortcut an event matches: {action, arg} or null. */
export function matchShortcut(event) {
  if (isTypingTarget(event.target) && event.key !== 'F1') return null;
  // Plain "1"…"9" and Ctrl+1 differ only by the modifier; the table's order keeps them apart.
  const hit = SHORTCUTS.find((s) => s.match(event));
  return hit ? { action: hit.action, arg: hit.arg ? hit.arg(event) : undefined } : null;
}
