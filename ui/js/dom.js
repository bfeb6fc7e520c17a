// A small view layer: views are trees of h(...) nodes, and patch() brings the page's elements in line
// with them, changing only what differs. Text always becomes text nodes and every attribute is set as
// a property, so no text of a workspace is ever read as markup. An input's value and a fold's open
// state belong to the person: the tree gives them only when the element is made.

export function h(tag, props, ...children) {
  return { tag, props: props ?? {}, key: props?.key, children: children.flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false) };
}

const handlersOf = new WeakMap();

function setProp(el, name, value, made) {
  if (name === "key") return;
  if (name.startsWith("on")) {
    let handlers = handlersOf.get(el);
    if (!handlers) handlersOf.set(el, (handlers = {}));
    const type = name.slice(2).toLowerCase();
    if (!(type in handlers)) el.addEventListener(type, (event) => handlersOf.get(el)[type]?.(event));
    handlers[type] = value;
    return;
  }
  if (name === "value" || name === "open" || name === "checked_once") {
    if (made) el[name === "checked_once" ? "checked" : name] = value;
    return;
  }
  // Follows the program's value while the person is not editing the field.
  if (name === "liveValue") {
    if (document.activeElement !== el && el.__synced !== value) {
      el.value = value;
      el.__synced = value;
    }
    return;
  }
  if (name === "dataset") {
    for (const [k, v] of Object.entries(value)) if (el.dataset[k] !== String(v)) el.dataset[k] = v;
    return;
  }
  if (name === "aria") {
    for (const [k, v] of Object.entries(value)) {
      const attr = `aria-${k}`;
      if (v === null || v === undefined) el.removeAttribute(attr);
      else if (el.getAttribute(attr) !== String(v)) el.setAttribute(attr, String(v));
    }
    return;
  }
  if (el[name] !== value) el[name] = value;
}

function make(node) {
  if (typeof node !== "object") return document.createTextNode(String(node));
  const el = document.createElement(node.tag);
  el.__key = node.key;
  for (const [name, value] of Object.entries(node.props)) setProp(el, name, value, true);
  patch(el, node.children);
  return el;
}

function fits(el, node) {
  if (typeof node !== "object") return el.nodeType === Node.TEXT_NODE;
  return el.nodeType === Node.ELEMENT_NODE && el.tagName.toLowerCase() === node.tag && el.__key === node.key;
}

function update(el, node) {
  if (typeof node !== "object") {
    const text = String(node);
    if (el.data !== text) el.data = text;
    return;
  }
  for (const [name, value] of Object.entries(node.props)) setProp(el, name, value, false);
  patch(el, node.children);
}

export function patch(parent, nodes) {
  const keyed = new Map();
  for (const child of parent.childNodes) if (child.__key !== undefined) keyed.set(child.__key, child);
  nodes.forEach((node, i) => {
    const at = parent.childNodes[i];
    let el = null;
    if (typeof node === "object" && node.key !== undefined) {
      const found = keyed.get(node.key);
      if (found && fits(found, node)) el = found;
    } else if (at && at.__key === undefined && fits(at, node)) {
      el = at;
    }
    if (el) update(el, node);
    else el = make(node);
    if (el !== at) parent.insertBefore(el, at ?? null);
  });
  while (parent.childNodes.length > nodes.length) parent.lastChild.remove();
}
