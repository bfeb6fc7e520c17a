// The tray window's page. This first form shows the app's name; the window's views come later.
const root = document.getElementById("app");
const heading = document.createElement("h1");
heading.textContent = "Palvenor Helper";
root.replaceChildren(heading);
