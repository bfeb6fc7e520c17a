// The fixture page's entry script.
document.getElementById("app").textContent = "fixture";
