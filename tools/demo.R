# The main job on the bundled data (`make demo`): fit a binomial model of
# mushroom edibility with validation, print the model and its per-pass
# history, measure it on held-out samples, and write the validation curve to
# demo-validation.png (a copy goes to man/figures/ for the README when run
# from the package root).
suppressPackageStartupMessages(library(Velmora))

set.seed(2026)
rows <- sample(nrow(mushroom))
train <- mushroom[rows[1:4000], ]
valid <- mushroom[rows[4001:6000], ]
test <- mushroom[rows[6001:8124], ]

# The mushroom classes are separable by one-hot features alone: a learning
# rate above the default reaches them in fewer passes.
fit <- velmora(class ~ ., data = train, family = "binomial",
               validation = valid, metric = "logloss", alpha = 0.5,
               passes = 20, patience = 3)
print(fit)

cat("Per-pass history (log loss):\n")
print(fit$history, digits = 4, row.names = FALSE)

p <- predict(fit, test)
cls <- predict(fit, test, type = "class")
y <- as.double(test$class == "poisonous")
logloss <- -mean(y * log(pmax(p, 1e-15)) + (1 - y) * log(pmax(1 - p, 1e-15)))
cat(sprintf("\nHeld-out test set (%d mushrooms never used in fitting):\n",
            nrow(test)))
cat(sprintf("  log loss %.5f, accuracy %.4f\n", logloss,
            mean(cls == test$class)))
print(table(predicted = cls, actual = test$class))

png_file <- "demo-validation.png"
grDevices::png(png_file, width = 720, height = 480, res = 96)
plot(fit, main = "Mushroom edibility: log loss per pass")
invisible(grDevices::dev.off())
cat(sprintf("\nValidation curve written to %s\n", normalizePath(png_file)))
if (dir.exists(file.path("man", "figures"))) {
  invisible(file.copy(png_file, file.path("man", "figures", png_file),
                      overwrite = TRUE))
}
