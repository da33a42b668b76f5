"use strict";
// The driver-station page: one document, four screens, all state on the page's single thread.

const $ = (id) => document.getElementById(id);

// ---- Frame: screens and the transient message ----

function show(id) {
    for (const el of document.querySelectorAll(".screen")) el.hidden = true;
    $(id).hidden = false;
}

// One hide timer for all toasts, so an older call never hides a newer message.
let toastTimer = null;

function toast(text, ms = 2500) {
    const el = $("toast");
    el.textContent = text;
    el.style.display = "block";
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
        el.style.display = "none";
    }, ms);
}
